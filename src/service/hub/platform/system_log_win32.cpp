#include "service/hub/platform/system_log.hpp"

#include <windows.h>

#include <string>

#include "service/hub/platform/win32_text.hpp"
#include "service_messages.h"  // made by windmc from src/resources/service_messages.mc

namespace marrowfen::hub {

void report_to_system_log(std::string_view line) {
    // The MSI registers the source with the exe as its message file, whose message table shows the
    // line as it is. An unregistered source still logs; Event Viewer then finds no text for it.
    HANDLE source = RegisterEventSourceW(nullptr, L"MarrowfenHelperService");
    if (source == nullptr) return;
    const std::wstring text = to_wide(line);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, MSG_FATAL_ERROR, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

}  // namespace marrowfen::hub
