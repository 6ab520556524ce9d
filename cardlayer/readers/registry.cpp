#include "registry.h"

#include <cstdio>
#include <cstdlib>

#ifdef CARDMW_WITH_PCSC
#include "pcsc/pcsc_driver.h"
#endif
#ifdef CARDMW_WITH_REPLAY
#include "replay/replay_driver.h"
#endif
#include "piv/piv_explainer.h"
#include "virtual_card/profile.h"
#include "virtual_card/virtual_reader.h"

namespace cardmw {

namespace {
constexpr const char* builtInReaderName = "Virtual Card 0";

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::unique_ptr<ReaderRegistry> fromSettings() {
    auto trace = std::make_shared<Trace>(setting("CARDMW_TRACE"), &pivExplainer());
    std::vector<std::unique_ptr<ReaderDriver>> drivers;
    std::string error;

    std::string which = setting("CARDMW_READERS");
    if (which.empty())
        which = "all";
    bool known = which == "all" || which == "pcsc" || which == "virtual";
#ifdef CARDMW_WITH_REPLAY
    if (which == "replay") {
        drivers.push_back(std::make_unique<replay::Driver>(setting("CARDMW_REPLAY"), trace));
        return std::make_unique<ReaderRegistry>(std::move(drivers), std::move(trace),
                                                std::string());
    }
#endif
    if (!known)
        error = "CARDMW_READERS is \"" + which + "\": it must be all, pcsc or virtual";

#ifdef CARDMW_WITH_PCSC
    // PC/SC readers come first. Without pcscd the driver lists nothing.
    if (error.empty() && which != "virtual")
        drivers.push_back(std::make_unique<pcsc::Driver>());
#endif
    if (error.empty() && which != "pcsc") {
        const std::string profile = setting("CARDMW_PROFILE");
        if (profile.empty()) {
            std::vector<VirtualReaderDriver::ReaderDescription> readers;
            readers.push_back({builtInReaderName, std::make_shared<VirtualCard>(demoCard())});
            drivers.push_back(std::make_unique<VirtualReaderDriver>(std::move(readers)));
        } else {
            auto loaded = loadProfile(profile);
            if (auto* readers =
                    std::get_if<std::vector<VirtualReaderDriver::ReaderDescription>>(&loaded))
                drivers.push_back(std::make_unique<VirtualReaderDriver>(std::move(*readers)));
            else
                error = std::get<std::string>(loaded);
        }
    }
    if (!error.empty()) {
        drivers.clear();
        // The programs show only a status; the cause goes where the user sees it.
        std::fprintf(stderr, "card layer: %s\n", error.c_str());
        trace->note("settings: " + error);
    }
    return std::make_unique<ReaderRegistry>(std::move(drivers), std::move(trace), std::move(error));
}

std::mutex instanceMutex;
std::unique_ptr<ReaderRegistry> current;
}  // namespace

ReaderRegistry& ReaderRegistry::instance() {
    std::lock_guard lock(instanceMutex);
    if (!current)
        current = fromSettings();
    return *current;
}

void ReaderRegistry::reload() {
    std::lock_guard lock(instanceMutex);
    current.reset();
}

ReaderRegistry::ReaderRegistry(std::vector<std::unique_ptr<ReaderDriver>> drivers,
                               std::shared_ptr<Trace> trace, std::string configurationError)
    : drivers_(std::move(drivers)),
      trace_(std::move(trace)),
      configurationError_(std::move(configurationError)) {}

ReaderStatus ReaderRegistry::listReaders(std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    ReaderStatus result = ReaderStatus::NoService;
    if (configurationError_.empty()) {
        result = ReaderStatus::Ok;
        for (auto& driver : drivers_) {
            const ReaderStatus status = driver->listReaders(names);
            if (status != ReaderStatus::Ok && status != ReaderStatus::NoService)
                result = status;
        }
    }
    // The list as the library gives it: a reader of the trace sees what the
    // program was offered, and a replay offers it again.
    trace_->event(trace_line::Readers{
        result, result == ReaderStatus::Ok ? names : std::vector<std::string>()});
    return result;
}

ReaderStatus ReaderRegistry::connect(const std::string& readerName, ShareMode mode,
                                     std::unique_ptr<CardConnection>& connection) {
    std::lock_guard lock(mutex_);
    trace_line::Connect event{readerName, {}, mode, ReaderStatus::UnknownReader, {}};
    if (!configurationError_.empty())
        event.status = ReaderStatus::NoService;
    for (std::size_t i = 0; configurationError_.empty() && i < drivers_.size(); ++i) {
        const ReaderStatus status = drivers_[i]->connect(readerName, mode, connection);
        if (status == ReaderStatus::UnknownReader || status == ReaderStatus::NoService)
            continue;
        event.kind = drivers_[i]->kind();
        event.status = status;
        if (status == ReaderStatus::Ok)
            event.atr = connection->atr();
        break;
    }
    // Failed connections too: a replay must fail them as they failed.
    trace_->event(event);
    return event.status;
}

Bytes readerListBytes(const std::vector<std::string>& names) {
    Bytes list;
    for (const auto& name : names) {
        list.insert(list.end(), name.begin(), name.end());
        list.push_back(0);
    }
    list.push_back(0);
    return list;
}

}  // namespace cardmw
