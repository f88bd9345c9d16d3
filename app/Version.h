#pragma once

/** The program's version, shown in the header and compared by the update check. */
constexpr const char* tidelarkVersion = "0.2.2";
