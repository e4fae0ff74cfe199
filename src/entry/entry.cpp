#include "entry/entry.h"

#include <optional>

#include "platform/error.h"
#include "platform/failure.h"
#include "writer/logger.h"
#include "scribon.h"

namespace scribon {

platform::CriticalSection g_csSectionSync;

int EntryHook(void* /*module*/, uint32_t reason, void* /*reserved*/) {
    switch (reason) {
        case kProcessAttach:
            g_csSectionSync.Initialize();
            break;
        case kProcessDetach:
            g_csSectionSync.Delete();
            break;
        default:
            break;
    }
    return 1;
}

}  // namespace scribon

extern "C" SCRIBON_API int32_t SCRIBON_CALL LogInformation(int32_t p_nEventID, int32_t p_nType, int32_t p_nCategory,
                                                           const char16_t* p_strSourceName,
                                                           const char16_t* p_strXMLInfo,
                                                           const char16_t* p_strLogName) {
    uint32_t code;
    try {
        std::optional<scribon::Logger> logger;
        {
            // The guard leaves the lock even when the construction throws.
            scribon::platform::CriticalSectionGuard guard(scribon::g_csSectionSync);
            logger.emplace();
        }
        logger->LogEvent(p_nEventID, p_nType, p_nCategory, p_strSourceName, p_strXMLInfo, p_strLogName);
        return 0;
    } catch (...) {
        code = scribon::platform::CodeOfCurrentException();
    }
    // Outside the handler, so that no C++ exception is in flight when the
    // platform raises or returns the failure.
    return scribon::platform::ReportFailure(code);
}
