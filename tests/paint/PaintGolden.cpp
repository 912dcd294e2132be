// The golden-image helper of the drawing tests, built into this suite as well.
#include "draw/Golden.cpp"
