// The interfaces are header-only; this unit keeps the header self-contained.
#include "PlugWrap.h"
