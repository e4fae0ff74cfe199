// The table of names and results that the embedded store and the service
// must both follow, with where each accepted entry lands. Every case runs
// with "Taken" already registered with "Scribon Test Log".
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct NameCase {
    const char* what;
    std::u16string source;
    std::u16string log;
    int32_t expected;
    std::u16string landsIn;  // the log of the entry when expected is 0
};

inline void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

inline std::vector<NameCase> NameCases() {
    return {
        NameCase{"new source and new log", u"Fresh", u"Fresh Log", 0, u"Fresh Log"},
        NameCase{"empty log name is Application", u"Fresh", u"", 0, u"Application"},
        NameCase{"longest source name", std::u16string(212, u's'), u"Other Log", 0, u"Other Log"},
        NameCase{"source in other case finds the registration", u"TAKEN", u"scribon test log", 0, u"Scribon Test Log"},
        // The log exists and the source is registered elsewhere: nothing is registered.
        NameCase{"registered source, other existing log", u"Taken", u"System", 0, u"Scribon Test Log"},
        NameCase{"registered source, missing log", u"Taken", u"Another Log", 183, {}},
        NameCase{"new log named like a source", u"Fresh", u"Taken", 183, {}},
        NameCase{"source named like a log", u"System", u"Yet Another", 183, {}},
        NameCase{"empty source name", u"", u"Fresh Log", 87, {}},
        NameCase{"source name too long", std::u16string(213, u's'), u"Fresh Log", 123, {}},
        NameCase{"backslash in source name", u"a\\b", u"Fresh Log", 123, {}},
        NameCase{"asterisk in log name", u"Fresh", u"Bad*Log", 123, {}},
        NameCase{"question mark in log name", u"Fresh", u"Bad?Log", 123, {}},
        NameCase{"backslash in log name", u"Fresh", u"Bad\\Log", 123, {}},
        NameCase{"control character in log name", u"Fresh", u"Bad\x01Log", 123, {}},
        NameCase{"reserved log name", u"Fresh", u"AppEvent", 123, {}},
        NameCase{"reserved log name in other case", u"Fresh", u"SECEVENT", 123, {}},
        NameCase{"first 8 characters of an existing log", u"Fresh", u"Applicat Other", 123, {}},
        NameCase{"first 8 characters in other case", u"Fresh", u"SCRIBON TEST 2", 123, {}},
        // Longer than any name a frame to the service carries.
        NameCase{"source name far too long", std::u16string(5000, u's'), u"Fresh Log", 123, {}},
        NameCase{"log name far too long", u"Fresh", std::u16string(5000, u'l'), 123, {}},
        NameCase{"registered source, log name far too long", u"Taken", std::u16string(5000, u'l'), 123, {}}};
}

// A test name from the case's description.
inline std::string NameCaseName(const ::testing::TestParamInfo<NameCase>& info) {
    std::string name;
    for (char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}
