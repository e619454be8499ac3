// The standalone module has no entry point: its exports come from the core library.
