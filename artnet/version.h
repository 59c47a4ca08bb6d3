// velkin's version, as the About box, the version resource and ArtPollReply
// show it; the project's version in CMakeLists.txt, which the release tests
// hold the exe to.
#pragma once

#define VELKIN_VERSION_MAJOR 1
#define VELKIN_VERSION_MINOR 0
#define VELKIN_VERSION_TEXT "1.0"
#define VELKIN_VERSION_NUMBERS 1, 0, 0, 0
