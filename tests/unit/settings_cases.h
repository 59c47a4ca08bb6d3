// The settings-file cases, shared by the native tests (which parse the bytes
// directly) and the Windows tests (which write them to C:\Zendrel.cfg and
// read them with the program's own LoadSettings).
#pragma once

#include <string>
#include <vector>

struct ExpectedRoute {
    int universe;
    const char *address;
};

struct SettingsCase {
    const char *name;
    std::string bytes;
    std::vector<ExpectedRoute> routes;
};

// Pads the header line so that `rest` starts at byte `at` of the file.
inline std::string HeaderUpTo(size_t at)
{
    return std::string("header ") + std::string(at - 8, '.') + "\n";
}

inline std::vector<SettingsCase> SettingsCases()
{
    const std::string example = "routes for the stage\n0\n2.0.0.10\n1\n2.0.0.11\n17\n2.0.0.12\n#end\n";
    const std::vector<ExpectedRoute> exampleRoutes = {
        {0, "2.0.0.10"}, {1, "2.0.0.11"}, {17, "2.0.0.12"}};

    // A pair whose address "2.0.0.123" is cut by the read limit after "2.0.0.12",
    // followed by a pair that starts past the limit.
    const std::string cutPair = "9\n2.0.0.12";
    const std::string atLimit = HeaderUpTo(6000 - cutPair.size()) + cutPair;
    std::string sevenThousand = atLimit + "3\n7\n2.0.0.7\n";
    sevenThousand += std::string(7000 - sevenThousand.size() - 1, 'z') + "\n";

    return {
        {"example with LF", example, exampleRoutes},
        {"example with CR LF",
         "routes for the stage\r\n0\r\n2.0.0.10\r\n1\r\n2.0.0.11\r\n17\r\n2.0.0.12\r\n#end\r\n",
         exampleRoutes},
        {"blank lines anywhere",
         "\n\nroutes for the stage\n\n\n0\n\n2.0.0.10\n\r\n1\n2.0.0.11\n\n\n17\n\n2.0.0.12\n\n#end\n\n",
         exampleRoutes},
        {"no #end: read to the last complete pair", "h\n4\n2.0.0.4\n5\n2.0.0.5", {{4, "2.0.0.4"}, {5, "2.0.0.5"}}},
        {"header only", "routes for the stage\n", {}},
        {"only blank lines", "\n\n\r\n\n", {}},
        {"header reading #end is skipped", "#end\n5\n2.0.0.5\n", {{5, "2.0.0.5"}}},
        {"#end as universe ends the list", "h\n1\n2.0.0.1\n#end\n2\n2.0.0.2\n", {{1, "2.0.0.1"}}},
        {"#end as address drops its universe", "h\n1\n2.0.0.1\n2\n#end\n3\n2.0.0.3\n", {{1, "2.0.0.1"}}},
        {"#end as prefix of a longer universe token", "h\n1\n2.0.0.1\n#endless\n2\n2.0.0.2\n", {{1, "2.0.0.1"}}},
        {"#end as prefix of a longer address token", "h\n1\n2.0.0.1\n2\n#ending\n3\n2.0.0.3\n", {{1, "2.0.0.1"}}},
        {"#end is case-sensitive", "h\n#END\n2.0.0.8\n", {{0, "2.0.0.8"}}},
        {"#end must start the token", "h\n #end\n2.0.0.8\n", {{0, "2.0.0.8"}}},
        {"token shorter than four characters", "h\n#en\n2.0.0.9\n6\n#e\n", {{0, "2.0.0.9"}, {6, "255.255.255.255"}}},
        {"universe 258 routes 2", "h\n258\n2.0.0.2\n", {{2, "2.0.0.2"}}},
        {"universe 300 routes 44", "h\n300\n2.0.0.44\n", {{44, "2.0.0.44"}}},
        {"universe abc routes 0", "h\nabc\n2.0.0.1\n", {{0, "2.0.0.1"}}},
        {"universe -1 routes 255", "h\n-1\n2.0.0.255\n", {{255, "2.0.0.255"}}},
        {"universe past 2^32 routes 255", "h\n4294967296\n2.0.0.6\n", {{255, "2.0.0.6"}}},
        {"universe far past 2^32 routes 255", "h\n99999999999999999999\n2.0.0.7\n", {{255, "2.0.0.7"}}},
        {"universe 2^32 - 256 routes 0", "h\n4294967040\n2.0.0.8\n", {{0, "2.0.0.8"}}},
        // Past 2^32 - 1 the value is 2^32 - 1 with or without a minus.
        {"universe -4294967296 routes 255", "h\n-4294967296\n2.0.0.9\n", {{255, "2.0.0.9"}}},
        {"universe with spaces, sign and tail", "h\n \t+12 stage left\n2.0.0.12\n", {{12, "2.0.0.12"}}},
        {"universe with a lone CR", "h\n13\r\r\n2.0.0.13\n", {{13, "2.0.0.13"}}},
        {"address that is not one routes to 255.255.255.255", "h\n7\nstage-left\n", {{7, "255.255.255.255"}}},
        {"address 255.255.255.255 is routed", "h\n7\n255.255.255.255\n", {{7, "255.255.255.255"}}},
        {"address 0.0.0.0 is routed", "h\n8\n0.0.0.0\n", {{8, "0.0.0.0"}}},
        // What the platform's inet_addr accepts is an address, whatever it
        // looks like: three parts, octal parts, one number.
        {"address 2.0.0 is 2.0.0.0", "h\n9\n2.0.0\n", {{9, "2.0.0.0"}}},
        {"address 2.0.0.010 is 2.0.0.8", "h\n9\n2.0.0.010\n", {{9, "2.0.0.8"}}},
        {"address 2.1 is 2.0.0.1", "h\n9\n2.1\n", {{9, "2.0.0.1"}}},
        {"address 33554442 is 2.0.0.10", "h\n9\n33554442\n", {{9, "2.0.0.10"}}},
        {"address in hex parts", "h\n9\n0x2.0.0.0XA\n", {{9, "2.0.0.10"}}},
        {"address with an 8 in an octal part is none", "h\n9\n2.0.0.08\n", {{9, "255.255.255.255"}}},
        {"address with a part past 255 is none", "h\n9\n2.0.0.256\n", {{9, "255.255.255.255"}}},
        {"address with five parts is none", "h\n9\n2.0.0.1.5\n", {{9, "255.255.255.255"}}},
        {"address with text right after it is none", "h\n9\n2.0.0.1x\n", {{9, "255.255.255.255"}}},
        {"address after a space is none", "h\n9\n 2.0.0.1\n", {{9, "255.255.255.255"}}},
        // White space ends the address, and whatever follows it is not read.
        {"address, a space and a comment", "h\n9\n2.0.0.9 stage left\n", {{9, "2.0.0.9"}}},
        {"address, a tab and a comment", "h\n9\n2.0.0.9\tstage left\n", {{9, "2.0.0.9"}}},
        {"address with a lone CR", "h\n9\n2.0.0.9\r\r\n", {{9, "2.0.0.9"}}},
        {"a NUL ends the address", std::string("h\n9\n2.0.0.9") + '\0' + "99\n", {{9, "2.0.0.9"}}},
        // Empty lines never count, so the first line with text is the header.
        {"an empty first line: the first universe line becomes the header",
         "\n0\n2.0.0.10\n1\n2.0.0.11\n", {{2, "0.0.0.1"}}},
        {"same universe twice keeps the second", "h\n7\n2.0.0.1\n7\n2.0.0.2\n", {{7, "2.0.0.2"}}},
        {"trailing universe without address", "h\n1\n2.0.0.1\n2\n", {{1, "2.0.0.1"}}},
        {"Ctrl-Z ends the text", "h\n1\n2.0.0.1\n\x1a" "2\n2.0.0.2\n", {{1, "2.0.0.1"}}},
        {"Ctrl-Z inside a token cuts it", "h\n1\n2.0.0.11\x1a" "5\n", {{1, "2.0.0.11"}}},
        {"a line starting at byte 6000 is ignored",
         HeaderUpTo(6000 - 12) + "1\n2.0.0.100\n" + "5\n2.0.0.5\n", {{1, "2.0.0.100"}}},
        {"exactly 6000 bytes, the last pair ending the file", atLimit, {{9, "2.0.0.12"}}},
        {"7000 bytes: a line cut by the limit is used as cut", sevenThousand, {{9, "2.0.0.12"}}},
        // The runtime delivers a CR that ends the read as LF when LF follows
        // it in the file: universe 5 then has no address line (a lone CR
        // would be one, and no address: 255.255.255.255).
        {"CR as byte 6000 and LF as byte 6001 end the line",
         HeaderUpTo(6000 - 3) + "5\n\r\n7\n2.0.0.7\n", {}},
        // Only the last CR becomes LF, and the CR before it stays a line of
        // its own: an address line that is no address.
        {"CR CR as bytes 5999 and 6000, LF as byte 6001",
         HeaderUpTo(6000 - 4) + "5\n\r\r\n7\n2.0.0.7\n", {{5, "255.255.255.255"}}},
    };
}
