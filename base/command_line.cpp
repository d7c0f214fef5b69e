// The command line: switches, file names and the run state.
#include "base/command_line.h"

#include "base/build_settings.h"
#include "base/exit_codes.h"
#include "platform/libc/kstring.h"

uint16_t optSaveBios = 0;
uint16_t optProgramBios = 0;
uint16_t optRomIdCheck = 1;
uint16_t optBootBlock = 0;
uint16_t optPN = 0;
uint16_t optPR = 0;
uint16_t optClearCmos = 0;
uint16_t optVerbose = 0;
uint16_t optQuiet = 0;
uint16_t optNcbOnly = 0;
uint8_t optS = 0;
uint16_t runState = RUN_NORMAL;
uint16_t optSwitchList = 0;
uint16_t badArgument = 0;
uint8_t refusal = REFUSED_NOTHING;
const char* refusedArgument = 0;
char saveFileName[FILE_NAME_SIZE];
char romFileName[FILE_NAME_SIZE];

namespace {

enum : uint8_t { HEADER_PATCH_VALUE = 16 };

void SetDefaults(void) {
    optSaveBios = 0;
    optProgramBios = 0;
    optRomIdCheck = 1;
    optBootBlock = 0;
    optPN = 0;
    optPR = 0;
    optClearCmos = 0;
    optVerbose = 0;
    optQuiet = 0;
    optNcbOnly = 0;
    optS = 0;
    runState = RUN_NORMAL;
    optSwitchList = 0;
    saveFileName[0] = 0;
    romFileName[0] = 0;
}

const char* currentArgument;

// An argument that is not recognised or not well formed; the first one is
// the one the refusal names.
void Refuse(void) {
    if (badArgument == 0) refusedArgument = currentArgument;
    badArgument = 1;
}

// Switches whose argument must be the two key characters and nothing more.
void RequireEmpty(const char* rest) {
    if (rest[0] != 0) Refuse();
}

void ParseLetters(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        switch (ktolower(*p)) {
        case 'b':
            if (engineeringBuild) optBootBlock = 1;
            break;
        case 'c': optClearCmos = 1; break;
        case 'n':
            if (engineeringBuild) optPN = 1;
            break;
        case 'r': optPR = 1; break;
        case 'v': optVerbose = 1; break;
        default: Refuse(); break;
        }
    }
}

}  // namespace

uint16_t ParseCommandLine(int argc, char** argv) {
    badArgument = 0;
    refusal = REFUSED_NOTHING;
    refusedArgument = 0;
    // The program starts with these values; setting them here as well lets the
    // parse run more than once in one process.
    SetDefaults();
    if (argc < 2) return 0;

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        currentArgument = argument;
        // Every argument must fit the 128-byte buffers whole: a file name is
        // never cut to a different name.
        if (kstrlen(argument) >= FILE_NAME_SIZE) {
            Refuse();
            continue;
        }
        char key[3];
        key[0] = (char)ktolower(argument[0]);
        key[1] = argument[0] ? (char)ktolower(argument[1]) : 0;
        key[2] = 0;
        const char* rest = argument[0] && argument[1] ? argument + 2 : argument + kstrlen(argument);

        if (kstrcmp(key, "/o") == 0) {
            kstrlcpy(saveFileName, rest, FILE_NAME_SIZE);
            optSaveBios = 1;
        } else if (kstrcmp(key, "/i") == 0) {
            kstrlcpy(romFileName, rest, FILE_NAME_SIZE);
            optProgramBios = 1;
        } else if (kstrcmp(key, "/n") == 0) {
            if (engineeringBuild) optRomIdCheck = 0;
            RequireEmpty(rest);
        } else if (kstrcmp(key, "/p") == 0) {
            ParseLetters(rest);
        } else if (kstrcmp(key, "/q") == 0) {
            optQuiet = 1;
            RequireEmpty(rest);
        } else if (kstrcmp(key, "/h") == 0) {
            runState = RUN_HELP;
            RequireEmpty(rest);
        } else if (kstrcmp(key, "/k") == 0) {
            optNcbOnly = 1;
        } else if (kstrcmp(key, "/u") == 0) {
            uint16_t loaded = LoadExitCodeFile(rest);
            if (loaded != EXIT_CODE_FILE_TAKEN) {
                // An argument refused earlier is still the one to name; a file
                // with a fault names its own line.
                if (badArgument != 0) {
                    refusal = REFUSED_ARGUMENT;
                } else {
                    refusal = loaded == EXIT_CODE_FILE_REFUSED ? REFUSED_CODE_FILE_FAULT : REFUSED_CODE_FILE;
                    refusedArgument = argument;
                }
                return 0;
            }
        } else if (kstrcmp(key, "/s") == 0) {
            optS = HEADER_PATCH_VALUE;
            RequireEmpty(rest);
        } else if (kstrcmp(key, "/?") == 0) {
            runState = RUN_HELP;
            optSwitchList = 1;
            RequireEmpty(rest);
        } else {
            Refuse();
        }
    }
    if (badArgument != 0) {
        refusal = REFUSED_ARGUMENT;
        return 0;
    }
    // /pR programs the whole file and /k only its NC block: one excludes the other.
    if (optPR && optNcbOnly) {
        badArgument = 1;
        refusal = REFUSED_CONFLICT;
        return 0;
    }
    if (optSaveBios || runState != RUN_NORMAL || optProgramBios) return 1;
    refusal = REFUSED_NO_ACTION;
    return 0;
}
