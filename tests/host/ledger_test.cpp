// The buffer ledger on its own and behind the call-back, with records built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/host/lib/BufferLedger.h"
#include "tools/host/lib/HostSink.h"

namespace {
using hoststub::BufferLedger;
using hoststub::HostSink;

ipcam::HostRecord ReleaseRecord(const void* buffer) {
    ipcam::HostRecord r;
    std::memset(&r, 0, sizeof r);
    r.recordSize = 184;
    r.recordCount = 1;
    r.kind = ipcam::kKindRelease;
    r.source = ipcam::ModuleId;
    r.payload = ipcam::HostAddress(buffer);
    return r;
}
}  // namespace

TEST(BufferLedger, LentBufferHoldsExactlyThePayload) {
    BufferLedger ledger;
    const std::string text = "<?xml ?><Qelm/>";
    const char* b = static_cast<const char*>(ledger.Lend(text));
    EXPECT_EQ(std::string(b, text.size()), text);
    EXPECT_EQ(ledger.OutstandingCount(), 1u);
    EXPECT_FALSE(ledger.Clean());
    ASSERT_EQ(ledger.OutstandingBuffers().size(), 1u);
    EXPECT_NE(ledger.OutstandingBuffers()[0].find("15 bytes"), std::string::npos) << ledger.OutstandingBuffers()[0];
}

TEST(BufferLedger, ReturnOutcomes) {
    struct Case {
        const char* name;
        bool refuse;        // the module refused the message
        int returns;        // kind-512 records for the buffer
        bool clean;
        const char* error;  // expected fragment of the one error, or null
    };
    const Case cases[] = {
        {"returned once", false, 1, true, nullptr},
        {"never returned", false, 0, false, nullptr},
        {"returned twice", false, 2, false, "returned twice"},
        {"refused, kept by the host", true, 0, true, nullptr},
        {"refused, then returned", true, 1, false, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferLedger ledger;
        void* b = ledger.Lend("payload");
        if (c.refuse) ledger.Refused(b);
        for (int i = 0; i < c.returns; ++i) ledger.Return(ipcam::HostAddress(b));
        EXPECT_EQ(ledger.Clean(), c.clean);
        if (c.error) {
            ASSERT_EQ(ledger.Errors().size(), 1u);
            EXPECT_NE(ledger.Errors()[0].find(c.error), std::string::npos) << ledger.Errors()[0];
        } else {
            EXPECT_TRUE(ledger.Errors().empty());
        }
    }
}

TEST(BufferLedger, ReturnedDuringARefusedCallStaysReturned) {
    // A message the module could not queue comes back at once although the reply stays untouched.
    BufferLedger ledger;
    void* b = ledger.Lend("x");
    EXPECT_TRUE(ledger.Return(ipcam::HostAddress(b)));
    ledger.Refused(b);
    EXPECT_TRUE(ledger.Clean());
    EXPECT_EQ(ledger.ReturnedCount(), 1u);
}

TEST(BufferLedger, UnknownAddressIsAnError) {
    BufferLedger ledger;
    ledger.Lend("kept");
    EXPECT_FALSE(ledger.Return(0x1234));
    ASSERT_EQ(ledger.Errors().size(), 1u);
    EXPECT_NE(ledger.Errors()[0].find("unknown buffer 0x00001234"), std::string::npos);
}

TEST(BufferLedger, AddressesAreNotReusedWhileTheLedgerLives) {
    // A late second return must never be mistaken for the return of a newer buffer.
    BufferLedger ledger;
    void* first = ledger.Lend("same size");
    ledger.Return(ipcam::HostAddress(first));
    for (int i = 0; i < 100; ++i) EXPECT_NE(ledger.Lend("same size"), first);
    EXPECT_FALSE(ledger.Return(ipcam::HostAddress(first)));
}

TEST(BufferLedger, EmptyPayloadStillGetsADistinctBuffer) {
    BufferLedger ledger;
    void* a = ledger.Lend("");
    void* b = ledger.Lend("");
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(ledger.OutstandingCount(), 2u);
}

TEST(HostSinkLedger, ReleaseRecordsSettleTheLedger) {
    HostSink sink;
    void* b = sink.Ledger().Lend("<Qelm/>");
    ipcam::HostRecord r = ReleaseRecord(b);
    EXPECT_EQ(sink.Handle(&r, 0), 0);
    EXPECT_TRUE(sink.Clean());
    EXPECT_EQ(sink.Store().Count(ipcam::kKindRelease), 1u);
    EXPECT_EQ(sink.Handle(&r, 0), 0);
    EXPECT_FALSE(sink.Clean());
    ASSERT_EQ(sink.Errors().size(), 1u);
    EXPECT_NE(sink.Errors()[0].find("returned twice"), std::string::npos);
}

TEST(HostSinkLedger, ReturnsAreNotMatchedWhenCheckingIsOff) {
    HostSink sink;
    sink.SetCheckReturns(false);
    char own[4];
    ipcam::HostRecord r = ReleaseRecord(own);
    sink.Handle(&r, 0);
    EXPECT_TRUE(sink.Clean());
    EXPECT_EQ(sink.Store().Count(ipcam::kKindRelease), 1u);
}
