// Every stand-in of a payload program carries this text in its file, so scripts/package can tell
// a stand-in from the real program and refuse to ship it by accident. The placeholder wintun.dll of
// the demo payload (cmake/demo-payload.cmake) holds the same text.
#pragma once

#define NIMBRA_STAND_IN_MARKER "NIMBRA-STAND-IN: a test stand-in, not the real program"

// One copy in each program that includes this; `used` keeps it in the file even though nothing reads it.
[[gnu::used]] static const char nimbra_stand_in_marker[] = NIMBRA_STAND_IN_MARKER;
