// The English texts of the text-console EULA step, as a language resource
// library the resource loader finds beside the agent executable.

#include "system/strings/string_table.h"

extern "C" __attribute__((visibility("default"))) const ksshared::StringTableEntry ksStringTable[] = {
    {"Yes", 1582},
    {"No", 1583},
    {"Do you accept the license agreement? Type %1% to accept or %2% to decline:", 1566},
    {"Do you confirm?", 1589},
    {"I have read the end user license agreement.", 3992},
    {"License agreement", 3993},
    {"Accept license agreement", 3994},
    {"You may use the agent only for the purposes the license agreement allows.", 4804},
    {"The agent sends data about this device to the management service so that it can be managed remotely.",
     4806},
    {"The license ends when you remove the agent from this device.", 4809},
    {"The license agreement is already accepted.", 1617},
    {"The license agreement can also be read in %1%.", 5129},
    {"The license agreement could not be shown. %1% %2% %3%", 5339},
    {"The license file is missing or empty.", 5297},
    {"Please reinstall the package,", 5298},
    {"or read the license agreement on the vendor's web site.", 4914},
    {"Welcome. Before the agent can be used, the end user license agreement (EULA) has to be accepted.", 5073},
    {"Do you want to confirm each of the main points of the agreement separately?", 5074},
    {nullptr, 0},
};

extern "C" __attribute__((visibility("default"))) const char VERSIONING_GIT_SHORTHASH[] = KS_RES_REVISION;
