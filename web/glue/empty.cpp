// The standalone module has no entry point: its exports come from the library (qolv_lib).
