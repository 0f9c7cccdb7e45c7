// Where every program of the suite finds the service's configuration file.
#pragma once

// In the working directory, in this one spelling, so that the service, the editor and inifill
// meet in one file.
inline constexpr const char* configurationFile = "./tarvik.ini";
