#pragma once

/** POSIX's setenv and unsetenv for the portable tests, on the C runtime's environment, which the
    platform layer reads for its test folders. */
int setenv (const char* name, const char* value, int overwrite);
int unsetenv (const char* name);
