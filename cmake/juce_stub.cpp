// Holds no code: the JUCE modules are compiled in through the linked module targets.
