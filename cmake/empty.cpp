// Placeholder source for a library whose units are all elsewhere.
