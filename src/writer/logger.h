// Logger: registers the event source when needed and writes one entry.
// One instance per call; the shared state is set up by the first
// construction, which the caller serialises with the module lock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/synchronized_table.h"

namespace scribon {

class Logger {
public:
    Logger();
    ~Logger();

    int32_t LogEvent(int32_t p_nEventID, int32_t p_nType, int32_t p_nCategory, const char16_t* p_strSourceName,
                     const char16_t* p_strXMLInfo, const char16_t* p_strLogName);

protected:
    int32_t LoadEventDefinitions();

    static bool isInitialized;
    static std::unique_ptr<platform::SynchronizedTable> eventsInfo;
};

}  // namespace scribon
