// GNUstep's AppKit, with the names macOS has since 10.12 and GNUstep lacks.
#include_next <AppKit/AppKit.h>

#ifndef NSEventTypeApplicationDefined
#define NSEventTypeApplicationDefined NSApplicationDefined
#endif
