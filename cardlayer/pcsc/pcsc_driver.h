// Readers of the PC/SC service (pcsc-lite's pcscd): real readers, and the
// vpcd readers that cardmw-vpcd serves a virtual card into.
//
// Each connection has a PC/SC context of its own, and the driver one more
// for listing the readers: pcsc-lite serialises the calls made in one
// context, so connections that shared one would wait for each other's
// commands however many readers they use. The listing context is opened
// lazily, so that a process that never looks at PC/SC readers never talks
// to pcscd, and a pcscd started or restarted after the process began is
// found on the next listing. Not thread-safe: the registry guards it;
// connections are independent of it and of each other.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/reader.h"
#include "pcsc_status.h"

namespace cardmw::pcsc {

class Context;

class Driver final : public ReaderDriver {
  public:
    Driver();
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const char* kind() const override { return "pcsc"; }

    // No pcscd: NoService. pcscd without readers: Ok and no names.
    ReaderStatus listReaders(std::vector<std::string>& names) override;

    // Protocol T=0 or T=1, whichever the card and the reader agree on.
    ReaderStatus connect(const std::string& readerName, ShareMode mode,
                         std::unique_ptr<CardConnection>& connection) override;

    // The PC/SC call and result behind the last listing or connection that
    // failed ("SCardEstablishContext: SCARD_F_INTERNAL_ERROR, ..."); empty
    // after one that succeeded.
    const std::string& failureDetail() const { return detail_; }

  private:
    // call(context) in context, established first when empty, and once
    // more in a fresh one when the result says that the first belongs to a
    // pcscd that is gone (stopped or restarted since). The status of call's
    // result at step, or of establishing the context when that failed.
    // callName: the PC/SC call that call makes, for failureDetail.
    template <typename Call>
    ReaderStatus inContext(std::shared_ptr<Context>& context, Step step, const char* callName,
                           Call call);

    std::shared_ptr<Context> listContext_;
    std::string detail_;
};

}  // namespace cardmw::pcsc
