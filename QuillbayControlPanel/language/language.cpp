// The control panel's language library: its texts are resources, it has no code of its own.
