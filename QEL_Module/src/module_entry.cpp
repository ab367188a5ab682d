// The shared library QEL_Module: its exported functions come from the core library, whole.
