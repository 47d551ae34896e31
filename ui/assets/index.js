// The page's script. For now it only marks the page as shown; the start-up notice in
// the markup stays until the interface replaces it.
const app = document.getElementById("app");
if (app) app.dataset.ready = "true";
