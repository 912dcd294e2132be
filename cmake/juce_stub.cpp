// Holds no code: stands in for targets whose sources have not arrived yet, and for the JUCE wrapper library.
