// The owner of the precompiled header the test programs share; it holds no code.
