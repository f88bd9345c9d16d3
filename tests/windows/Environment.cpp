/*
 * Provides setenv and unsetenv through the Windows runtime's _putenv, returning 0 for success and
 * -1 for failure.
 */
#include "Environment.h"

#include <cstdlib>
#include <string>

int setenv (const char* name, const char* value, int overwrite)
{
    // An existing variable that may not be overwritten counts as success.
    if (overwrite == 0 && std::getenv (name) != nullptr)
        return 0;

    static_assert (sizeof (std::string::value_type) == 1);
    const std::string entry = std::string (name) + "=" + value;
    return ::_putenv (entry.c_str()) == 0 ? 0 : -1;
}

int unsetenv (const char* name)
{
    // "NAME=" removes the variable from the C runtime's environment.
    const std::string entry = std::string (name) + "=";
    return ::_putenv (entry.c_str()) == 0 ? 0 : -1;
}
