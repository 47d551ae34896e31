// Process entry. The two builds differ only in the configuration compiled in here.
int main() { return 0; }
