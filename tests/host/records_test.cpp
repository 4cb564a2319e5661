// Record checks, log parsing and the record store, with records built here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/lib/HostSink.h"
#include "tools/host/lib/RecordStore.h"
#include "tests/common/PeerProcess.h"

namespace {
using hoststub::CheckRecord;
using ipcam::HostRecord;

HostRecord Base(uint32_t kind) {
    HostRecord r;
    std::memset(&r, 0, sizeof r);
    r.recordSize = 184;
    r.recordCount = 1;
    r.kind = kind;
    r.source = ipcam::ModuleId;
    return r;
}

HostRecord Xml(uint32_t kind, const std::string& text) {
    HostRecord r = Base(kind);
    r.type = ipcam::kTypeXml;
    r.payload = ipcam::HostAddress(text.data());
    r.payloadLength = static_cast<uint32_t>(text.size());
    return r;
}

HostRecord Video(const std::string& data, uint32_t address, uint8_t frameType) {
    HostRecord r = Base(ipcam::kKindVideoFrame);
    r.source = address;
    r.type = ipcam::kTypeFrameBase | 64;
    r.partSize = 152;
    r.partCount = 1;
    r.payload = ipcam::HostAddress(data.data());
    r.payloadLength = static_cast<uint32_t>(data.size());
    r.frameType = frameType;
    r.seconds = 1700000000;
    r.milliseconds = 5;
    return r;
}

const char kLog[] = "<?xml ?><log_msg level=\"25\">Device(1): a &lt;b&gt; &amp; c</log_msg>";
}  // namespace

TEST(CheckRecord, SoundRecordsPass) {
    std::string text = kLog, frame = "\0\0\0\1\x65";
    std::vector<HostRecord> sound = {Xml(ipcam::kKindLog, text), Xml(ipcam::kKindStatus, text),
                                     Xml(ipcam::kKindConfig, text), Video(frame, 0x01150100, 1)};
    HostRecord release = Base(ipcam::kKindRelease);
    release.payload = 0x1000;
    sound.push_back(release);
    HostRecord audio = Video(frame, 0x01150110, 0);
    audio.kind = ipcam::kKindAudioFrame;
    sound.push_back(audio);
    HostRecord video = Video(frame, 0x01150100, 1);
    video.frameFlags = 0xC0;
    video.extensionLength = 3;
    std::memset(video.extension, 7, 3);
    sound.push_back(video);
    HostRecord cred = Base(ipcam::kKindCredential);
    cred.type = ipcam::kTypeDecrypt;
    cred.payload = 0x2000;
    cred.payloadLength = 512;
    cred.dataLength = 512;
    cred.partSize = 152;
    cred.partCount = 1;
    sound.push_back(cred);
    for (const HostRecord& r : sound) EXPECT_EQ(CheckRecord(r, 0), std::vector<std::string>()) << "kind " << r.kind;
}

TEST(CheckRecord, EachFaultIsNamed) {
    std::string text = kLog, frame = "\0\0\0\1\x65";
    struct Case {
        const char* fragment;
        std::function<void(HostRecord&)> spoil;
        HostRecord base;
        int reserved;
    };
    HostRecord xml = Xml(ipcam::kKindStatus, text);
    HostRecord video = Video(frame, 0x01150100, 1);
    HostRecord audio = video;
    audio.kind = ipcam::kKindAudioFrame;
    audio.frameType = 0;
    HostRecord release = Base(ipcam::kKindRelease);
    release.payload = 0x1000;
    HostRecord cred = Base(ipcam::kKindCredential);
    cred.type = ipcam::kTypeEncrypt;
    cred.payload = 0x2000;
    cred.payloadLength = 16;
    cred.partSize = 152;
    cred.partCount = 1;
    const Case cases[] = {
        {"record size 100", [](HostRecord& r) { r.recordSize = 100; }, xml, 0},
        {"record count 2", [](HostRecord& r) { r.recordCount = 2; }, xml, 0},
        {"reserved word", [](HostRecord& r) { r.reserved = 1; }, xml, 0},
        {"second call-back argument 3", [](HostRecord&) {}, xml, 3},
        {"type 0x1000000", [](HostRecord& r) { r.type = 0x1000000; }, xml, 0},
        {"source 0x0", [](HostRecord& r) { r.source = 0; }, xml, 0},
        {"bytes 32..183 of a document", [](HostRecord& r) { r.extension[5] = 1; }, xml, 0},
        {"without an address", [](HostRecord& r) { r.payload = 0; }, xml, 0},
        {"unknown record kind", [](HostRecord& r) { r.kind = 8; }, xml, 0},
        {"part size 0", [](HostRecord& r) { r.partSize = 0; }, video, 0},
        {"does not carry the module id", [](HostRecord& r) { r.source = 0x01160100; }, video, 0},
        {"extension length 129", [](HostRecord& r) { r.extensionLength = 129; }, video, 0},
        {"beyond the extension length", [](HostRecord& r) { r.extensionLength = 2; r.extension[2] = 1; }, video, 0},
        {"frame flags 0x1", [](HostRecord& r) { r.frameFlags = 1; }, video, 0},
        {"type 0x2000040", [](HostRecord& r) { r.type = 0x2000040; }, video, 0},
        {"audio frame carries", [](HostRecord& r) { r.frameFlags = 0x80; }, audio, 0},
        {"audio frame carries", [](HostRecord& r) { r.extension[0] = 1; }, audio, 0},
        {"buffer return without an address", [](HostRecord& r) { r.payload = 0; }, release, 0},
        {"payload length 4 on a buffer return", [](HostRecord& r) { r.payloadLength = 4; }, release, 0},
        {"type 0x1000010 on a buffer return", [](HostRecord& r) { r.type = ipcam::kTypeXml; }, release, 0},
        {"neither encrypt nor decrypt", [](HostRecord& r) { r.type = ipcam::kTypeXml; }, cred, 0},
        {"data length 17 beyond", [](HostRecord& r) { r.dataLength = 17; }, cred, 0},
        {"without a buffer", [](HostRecord& r) { r.payloadLength = 0; }, cred, 0},
        {"bytes 44..183 of a credential", [](HostRecord& r) { r.seconds = 1; }, cred, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        HostRecord r = c.base;
        c.spoil(r);
        auto errors = CheckRecord(r, c.reserved);
        ASSERT_FALSE(errors.empty());
        bool found = false;
        for (const std::string& e : errors) found = found || e.find(c.fragment) != std::string::npos;
        EXPECT_TRUE(found) << ::testing::PrintToString(errors);
    }
}

TEST(ParseLogDocument, LevelAndUnescapedText) {
    struct Case {
        const char* xml;
        bool ok;
        int level;
        const char* text;
    };
    const Case cases[] = {
        {kLog, true, 25, "Device(1): a <b> & c"},
        {"<?xml ?><log_msg level=\"75\">x &#65;&#x42; &quot;&apos;</log_msg>", true, 75, "x AB \"'"},
        {"<?xml ?><log_msg level='100'/>", true, 100, ""},
        {"<log_msg level=\"50\">&bogus; &#0; &</log_msg>", true, 50, "&bogus; &#0; &"},
        {"<?xml ?><log_msg>no level</log_msg>", false, 0, ""},
        {"<?xml ?><log_msg level=\"2x\">t</log_msg>", false, 0, ""},
        {"<?xml ?><log_msg level=\"25\">unterminated", false, 0, ""},
        {"<?xml ?><Qelm/>", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        hoststub::LogLine line;
        ASSERT_EQ(hoststub::ParseLogDocument(c.xml, &line), c.ok);
        if (c.ok) {
            EXPECT_EQ(line.level, c.level);
            EXPECT_EQ(line.text, c.text);
        }
    }
}

TEST(RecordStore, CopiesPayloadsDuringTheCall) {
    hoststub::HostSink sink;
    std::string text = kLog;
    HostRecord r = Xml(ipcam::kKindLog, text);
    sink.Handle(&r, 0);
    text.assign(text.size(), 'X');  // the module's text is gone after the call
    auto lines = sink.Store().LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 25);
    EXPECT_EQ(lines[0].text, "Device(1): a <b> & c");
    EXPECT_TRUE(sink.Store().HasLog("a <b>", 25));
    EXPECT_FALSE(sink.Store().HasLog("a <b>", 50));
    EXPECT_TRUE(sink.Clean());
}

TEST(RecordStore, BadRecordsAreKeptAndReported) {
    hoststub::HostSink sink;
    std::string text = kLog;
    HostRecord r = Xml(ipcam::kKindLog, text);
    r.recordSize = 183;
    sink.Handle(&r, 0);
    EXPECT_EQ(sink.Store().Count(ipcam::kKindLog), 1u);
    EXPECT_FALSE(sink.Clean());
    ASSERT_EQ(sink.Errors().size(), 1u);
}

TEST(RecordStore, FrameCountsPerAddressWithOrWithoutFrames) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        hoststub::HostSink sink;
        sink.Store().SetKeepFrames(keep);
        std::string key(std::string("\0\0\0\1\x67", 5) + "abc"), delta(std::string("\0\0\0\1\x41", 5));
        for (int i = 0; i < 3; ++i) {
            HostRecord k = Video(key, 0x01150100, 1), d = Video(delta, 0x01150100, 2);
            k.seconds += i;
            d.seconds += i;
            sink.Handle(&k, 0);
            sink.Handle(&d, 0);
        }
        HostRecord other = Video(key, 0x11150100, 1);
        sink.Handle(&other, 0);
        auto counts = sink.Store().FrameCounts();
        ASSERT_EQ(counts.size(), 2u);
        const hoststub::FrameStats& s = counts[0x01150100];
        EXPECT_EQ(s.count, 6u);
        EXPECT_EQ(s.keyFrames, 3u);
        EXPECT_EQ(s.bytes, 3 * (key.size() + delta.size()));
        EXPECT_EQ(s.firstSeconds, 1700000000u);
        EXPECT_EQ(s.lastSeconds, 1700000002u);
        auto frames = sink.Store().Frames(0x01150100);
        ASSERT_EQ(frames.size(), keep ? 6u : 0u);
        if (keep) {
            EXPECT_EQ(frames[0].payload, key);
        }
        EXPECT_TRUE(sink.Clean()) << ::testing::PrintToString(sink.Errors());
    }
}

// A long run counts its frames without a record per frame: the store and the heap stay the same
// size however many frames arrive, while documents are still kept.
TEST(RecordStore, FramesNotKeptLeaveNothingBehindPerFrame) {
    hoststub::HostSink sink;
    sink.Store().SetKeepFrames(false);
    const std::string frame(std::string("\0\0\0\1\x41", 5) + std::string(200, 'x'));
    auto feed = [&](int n) {
        for (int i = 0; i < n; ++i) {
            HostRecord r = Video(frame, 0x01150100, 2);
            sink.Handle(&r, 0);
        }
    };
    feed(1000);  // the frame counts' own entry and the allocator's first pools
    const size_t heapBefore = mallinfo2().uordblks;
    feed(100000);
    const size_t heapAfter = mallinfo2().uordblks;
    EXPECT_EQ(sink.Store().FrameCounts()[0x01150100].count, 101000u);
    EXPECT_EQ(sink.Store().Total(), 0u);
    // A stored header alone would be some 200 bytes a frame, 20 MB here.
    EXPECT_LT(heapAfter, heapBefore + 64 * 1024) << "heap grew from " << heapBefore << " to " << heapAfter;

    const std::string text = kLog;
    HostRecord log = Xml(ipcam::kKindLog, text);
    sink.Handle(&log, 0);
    EXPECT_EQ(sink.Store().Total(), 1u);
    EXPECT_TRUE(sink.Clean()) << ::testing::PrintToString(sink.Errors());
}

// More addresses than the store's table of them has places, interleaved, and the store cleared
// in between: each address keeps counts of its own.
TEST(RecordStore, FrameCountsHoldForManyAddressesAndAfterClear) {
    hoststub::HostSink sink;
    sink.Store().SetKeepFrames(false);
    const std::string frame(std::string("\0\0\0\1\x41", 5) + "z");
    auto address = [](uint32_t i) { return 0x01150000u | (i << 8) | (i >> 8); };
    for (int round = 0; round < 3; ++round)
        for (uint32_t i = 0; i < 600; ++i) {
            HostRecord r = Video(frame, address(i), 2);
            r.seconds += static_cast<uint32_t>(round);
            sink.Handle(&r, 0);
        }
    auto counts = sink.Store().FrameCounts();
    ASSERT_EQ(counts.size(), 600u);
    for (uint32_t i = 0; i < 600; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[address(i)].count, 3u);
        EXPECT_EQ(counts[address(i)].lastSeconds, 1700000002u);
    }
    sink.Store().Clear();
    HostRecord again = Video(frame, address(7), 2);
    sink.Handle(&again, 0);
    counts = sink.Store().FrameCounts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[address(7)].count, 1u);
    EXPECT_EQ(counts[address(7)].firstSeconds, 1700000000u);
}

// A stream that stops and comes back: only steps of more than a second count as silence.
TEST(RecordStore, FrameCountsTellWhereAStreamFellSilent) {
    hoststub::HostSink sink;
    const std::string key(std::string("\0\0\0\1\x67", 5) + "abc");
    const struct {
        uint32_t seconds;
        uint16_t milliseconds;
    } times[] = {{0, 0}, {1, 0}, {4, 0}, {4, 500}, {6, 600}};
    for (const auto& t : times) {
        HostRecord r = Video(key, 0x01150100, 1);
        r.seconds += t.seconds;
        r.milliseconds = t.milliseconds;
        sink.Handle(&r, 0);
    }
    const hoststub::FrameStats s = sink.Store().FrameCounts()[0x01150100];
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.silences, 2u);
    EXPECT_EQ(s.silentMillis, 3000u + 2100u);
}

// The sink builds each record in room it keeps between calls: every record, the listener's view of
// it and what the store keeps must still be that record's own, whatever came before it (a longer
// frame, a credential answer) or arrived from inside the listener.
TEST(RecordStore, RecordsStayIntactWhereTheSinkReusesItsRoom) {
    hoststub::HostSink sink;
    const std::string big(std::string("\0\0\0\1\x65", 5) + std::string(5000, 'k'));
    const std::string small(std::string("\0\0\0\1\x41", 5) + "pq");
    const std::string inner(std::string("\0\0\0\1\x41", 5) + "inner");
    const std::string log = kLog;
    std::vector<char> credential(64, 0);
    std::memcpy(credential.data(), "KRDU1admin", 10);
    HostRecord cred = Base(ipcam::kKindCredential);
    cred.type = ipcam::kTypeEncrypt;
    cred.payload = ipcam::HostAddress(credential.data());
    cred.payloadLength = static_cast<uint32_t>(credential.size());
    cred.partSize = 152;
    cred.partCount = 1;
    cred.dataLength = 10;

    struct Seen {
        uint64_t sequence;
        uint32_t kind, source;
        std::string payload, answer;
        int result;
    };
    std::vector<Seen> seen;
    bool nested = false;
    sink.SetListener([&](const hoststub::StoredRecord& r) {
        if (r.payload == small && !nested) {
            // A record that arrives while this one is handled, on the same thread.
            nested = true;
            HostRecord n = Video(inner, 0x01150200, 2);
            sink.Handle(&n, 0);
        }
        seen.push_back(Seen{r.sequence, r.header.kind, r.header.source, r.payload, r.answer, r.result});
    });

    HostRecord records[] = {Video(big, 0x01150100, 1), cred, Video(small, 0x01150100, 2), Xml(ipcam::kKindLog, log),
                            Video(std::string(), 0x01150100, 2)};
    for (HostRecord& r : records) sink.Handle(&r, 0);

    // The inner record is numbered after the one it arrived in, and told to the listener first.
    const std::vector<std::string> payloads = {big, "KRDU1admin", inner, small, log, ""};
    const std::vector<uint64_t> sequences = {1, 2, 4, 3, 5, 6};
    ASSERT_EQ(seen.size(), payloads.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].payload, payloads[i]);
        EXPECT_EQ(seen[i].sequence, sequences[i]);
        EXPECT_EQ(seen[i].answer.empty(), i != 1);
        EXPECT_EQ(seen[i].result, 0);
    }
    EXPECT_EQ(seen[2].source, 0x01150200u);
    const auto all = sink.Store().All();
    ASSERT_EQ(all.size(), 6u);
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].sequence, i + 1);
    }
    EXPECT_EQ(all[0].payload, big);
    EXPECT_EQ(all[1].payload, "KRDU1admin");
    EXPECT_FALSE(all[1].answer.empty());
    EXPECT_EQ(all[2].payload, small);
    EXPECT_EQ(all[3].payload, inner);
    EXPECT_EQ(all[4].payload, log);
    EXPECT_EQ(all[5].payload, "");
    for (size_t i = 2; i < all.size(); ++i) EXPECT_TRUE(all[i].answer.empty()) << i;
    EXPECT_TRUE(sink.Clean()) << ::testing::PrintToString(sink.Errors());
}

TEST(RecordStore, WaitForWakesOnRecordsFromAnotherThread) {
    hoststub::HostSink sink;
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i) {
            std::string text = "<?xml ?><log_msg level=\"25\">line " + std::to_string(i) + "</log_msg>";
            HostRecord r = Xml(ipcam::kKindLog, text);
            sink.Handle(&r, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(sink.Store().WaitForLog("line 19", std::chrono::seconds(10)));
    sender.join();
    EXPECT_EQ(sink.Store().LogLines().size(), 20u);
    EXPECT_FALSE(sink.Store().WaitForCount(ipcam::kKindStatus, 1, std::chrono::milliseconds(20)));
}

TEST(RecordStore, ConcurrentCallBacksLoseNothing) {
    hoststub::HostSink sink;
    std::vector<void*> buffers;
    for (int i = 0; i < 400; ++i) buffers.push_back(sink.Ledger().Lend("m" + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < 400; i += 4) {
                std::string text = "<?xml ?><Qelm/>";
                HostRecord x = Xml(ipcam::kKindStatus, text);
                sink.Handle(&x, 0);
                HostRecord r = Base(ipcam::kKindRelease);
                r.payload = ipcam::HostAddress(buffers[i]);
                sink.Handle(&r, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink.Store().Count(ipcam::kKindStatus), 400u);
    EXPECT_EQ(sink.Store().Count(ipcam::kKindRelease), 400u);
    EXPECT_TRUE(sink.Clean()) << ::testing::PrintToString(sink.Errors());
    auto all = sink.Store().All();
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i + 1);
}

TEST(RecordStore, DumpsXmlPayloadsToFiles) {
    const std::string tmpl = testsupport::MakeTempDir("hoststub-dump");
    ASSERT_FALSE(tmpl.empty());
    const std::string dir = tmpl + "/xml";
    hoststub::HostSink sink;
    ASSERT_TRUE(sink.Store().SetDumpDirectory(dir));
    std::string a = kLog, b = "<?xml ?><Qelm/>", frame = "\0\0\0\1\x65";
    HostRecord ra = Xml(ipcam::kKindLog, a), rb = Xml(ipcam::kKindConfig, b), rf = Video(frame, 0x01150100, 1);
    sink.Handle(&ra, 0);
    sink.Handle(&rf, 0);
    sink.Handle(&rb, 0);
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(read(dir + "/000001-kind64.xml"), a);
    EXPECT_EQ(read(dir + "/000003-kind256.xml"), b);
    EXPECT_FALSE(std::ifstream(dir + "/000002-kind1.xml").good());
    EXPECT_TRUE(sink.Clean());
    EXPECT_EQ(std::system(("rm -rf " + tmpl).c_str()), 0);
}
