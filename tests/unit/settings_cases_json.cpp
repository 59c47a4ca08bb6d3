// Prints the settings table (settings_cases.h) as JSON, for the tests of
// other readers of the settings file:
//
//     [{"name": "...", "bytes": "<hex>", "routes": [[universe, "address"], ...]}, ...]
//
// The file bytes are hex, since they hold CRs, Ctrl-Zs and NULs.
#include <stdio.h>

#include <string>

#include "settings_cases.h"

namespace {

std::string JsonString(const char *text)
{
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

}  // namespace

int main()
{
    const char *caseSeparator = "";
    printf("[");
    for (const SettingsCase &c : SettingsCases()) {
        printf("%s\n{\"name\": %s, \"bytes\": \"", caseSeparator, JsonString(c.name).c_str());
        for (char byte : c.bytes)
            printf("%02x", (unsigned char)byte);
        printf("\", \"routes\": [");
        const char *routeSeparator = "";
        for (const ExpectedRoute &route : c.routes) {
            printf("%s[%d, %s]", routeSeparator, route.universe, JsonString(route.address).c_str());
            routeSeparator = ", ";
        }
        printf("]}");
        caseSeparator = ",";
    }
    printf("\n]\n");
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
