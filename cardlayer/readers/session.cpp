#include "session.h"

#include "registry.h"

namespace cardmw {

ReaderStatus openSession(const std::string& readerName, ShareMode mode,
                         std::unique_ptr<Session>& session) {
    ReaderRegistry& registry = ReaderRegistry::instance();
    std::unique_ptr<CardConnection> connection;
    const ReaderStatus status = registry.connect(readerName, mode, connection);
    if (status != ReaderStatus::Ok)
        return status;
    auto s = std::make_unique<Session>();
    s->readerName = readerName;
    s->trace = registry.trace();
    s->client = std::make_unique<PivClient>(
        std::make_unique<CardChannel>(std::move(connection), registry.trace()));
    session = std::move(s);
    return ReaderStatus::Ok;
}

ReaderStatus closeSession(Session& session) {
    if (session.client->pinVerified())
        session.client->resetSecurityStatus();
    session.kept.clear();
    const ReaderStatus status = session.client->channel().disconnect(Disposition::Leave);
    if (session.trace)
        session.trace->note("disconnect " + session.readerName);
    return status;
}

}  // namespace cardmw
