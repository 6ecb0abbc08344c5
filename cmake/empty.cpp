// Keeps every object library non-empty while its folder is still being written.
