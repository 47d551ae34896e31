#pragma once
// The seat-file commands: the host build writes a seat to a new `.tavrin-seat` file, the player
// build reads one and makes it the player's seat in player.json.
#include <string>

#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// Host build only. Checks the seat and the file name, then writes the seat in the pretty
// layout to a new file at `path`; an existing file is never replaced, and a file whose
// writing failed is removed again.
Result<void> export_seat(const runtime::ApplicationHandle& app, const records::Seat& seat,
                         const std::string& path);

// Player build only. Reads and checks the seat file, then, holding the player-state lock and
// then the active-stream lock, refuses while a stream runs, stores the seat and keeps only the
// favourites and recent games that the new seat approves.
Result<void> import_seat(const runtime::ApplicationHandle& app, runtime::Runtime& state,
                         const std::string& path);

}  // namespace tavrin::storage
