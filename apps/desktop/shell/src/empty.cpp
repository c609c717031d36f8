// Keeps the library non-empty before any area is added.
