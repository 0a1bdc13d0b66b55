/*
 * Pins down the bytes and numbers that the fitting code relies on when results leave memory: bin
 * tables and model records are written to a stream or a per-slot file and must come back
 * unchanged. Saving takes two passes, one to count the bytes and one to write them, and loading
 * has to refuse a count that the remaining bytes cannot hold. Damaged or absent data is mostly
 * reported as code 29, with the receiving object left as it was. Separate tests cover the two-term
 * exponential smoother, the copying of subset records through index lists, and the check values
 * that guard a stream.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/planar_distance.h"
#include "models/ebk/fit/poisson_smoother.h"
#include "models/ebk/fit/stream_check_values.h"
#include "models/ebk/fit/subset_record_loader.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "runtime/load_constants.h"
#include "support/matrix_values.h"
#include "support/scratch_folder.h"

namespace {

using qe_ns::EbkSubregionModels;
using qe_ns::LogBinTable;
using qe_ns::StreamCursor;

// The first call has no cursor and only adds up the size; the second writes into a buffer of
// exactly that size. Left() being 0 shows that the two passes agree.
std::vector<uint8_t> SaveTable(LogBinTable& t) {
  uint32_t n = 0;
  EXPECT_EQ(LogBinTable::SaveLoad(t, nullptr, &n, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(n);
  StreamCursor c(bytes.data(), bytes.size());
  EXPECT_EQ(LogBinTable::SaveLoad(t, &c, nullptr, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(c.Left(), 0u);
  return bytes;
}

int LoadTable(LogBinTable& t, const std::vector<uint8_t>& bytes) {
  StreamCursor c = StreamCursor::ForReading(bytes.data(), bytes.size());
  return LogBinTable::SaveLoad(t, &c, nullptr, qe_ns::kStreamRead);
}

// The six bytes are the version 2, the bin ratio 0x40 = 64 and a four-byte zero for no bins.
// Loading them succeeds but leaves a filled table alone rather than clearing it.
TEST(EbkLogBinTableBlock, NullTableIsSixBytesAndLoadsAsNothing) {
  LogBinTable null;
  const std::vector<uint8_t> bytes = SaveTable(null);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x02, 0x40, 0, 0, 0, 0}));
  LogBinTable full;
  LogBinTable::Reset(full);
  full.bins[5].sum = 3.0;
  ASSERT_EQ(LoadTable(full, bytes), 0);
  ASSERT_NE(full.bins, nullptr);
  EXPECT_EQ(full.bins[5].sum, 3.0);
  // Another version or bin ratio is refused before the table is touched.
  for (std::vector<uint8_t> bad :
       {std::vector<uint8_t>{3, 0x40, 0, 0, 0, 0}, std::vector<uint8_t>{2, 32, 0, 0, 0, 0}}) {
    EXPECT_EQ(LoadTable(full, bad), 29);
    EXPECT_EQ(full.bins[5].sum, 3.0);
  }
}

TEST(EbkLogBinTableBlock, BinsRoundTripBitForBit) {
  const uint32_t n = qe_ns::LogBinRange::Instance().binCount;
  LogBinTable t;
  LogBinTable::Reset(t);
  // One third has no exact binary form and denorm_min is the smallest positive double, so a loss
  // of bits or a flush to zero would show.
  t.bins[34371] = {1.0 / 3.0, std::numeric_limits<double>::denorm_min()};
  const std::vector<uint8_t> bytes = SaveTable(t);
  EXPECT_LT(bytes.size(), 20000u);  // compressed
  LogBinTable back;
  ASSERT_EQ(LoadTable(back, bytes), 0);
  ASSERT_NE(back.bins, nullptr);
  EXPECT_EQ(std::memcmp(back.bins, t.bins, n * sizeof(qe_ns::LogBin)), 0);
  // Truncated, or a length beyond the stream: refused.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  LogBinTable other;
  EXPECT_EQ(LoadTable(other, cut), 29);
  std::vector<uint8_t> huge = bytes;
  // Bytes 6 to 9 hold the compressed length, low byte first. These values make it 0x7FFFFFFF, far
  // more than the stream has left.
  huge[6] = 0xFF;
  huge[7] = 0xFF;
  huge[8] = 0xFF;
  huge[9] = 0x7F;
  EXPECT_EQ(LoadTable(other, huge), 29);
  // A stream that inflates to something else is zlib's failure.
  std::vector<uint8_t> flipped = bytes;
  flipped[20] ^= 0xFF;
  EXPECT_NE(LoadTable(other, flipped), 0);
}

class EbkSpillTest : public qe_test::MatrixSlotTest {
 protected:
  qe_test::ScratchFolder folder_{"ebk_spill"};
};

// Two option bytes and three four-byte counts, for trends, summaries and curves: 2 + 3 * 4 = 14.
TEST_F(EbkSpillTest, EmptyModelRecordIsFourteenBytes) {
  EbkSubregionModels<double> r(Slot(), false, 0);
  uint32_t n = 0;
  ASSERT_EQ(r.SaveLoad(nullptr, &n, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(n, 14u);
}

TEST_F(EbkSpillTest, ModelRecordCountsBeyondTheBytesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The counts follow the two option bytes at offsets 2, 6 and 10. Each case claims more than the
  // bytes behind it can supply, such as one summary with three bytes left, or ends inside a count.
  const Case cases[] = {
      {"huge trend count", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"huge summary count", {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"one summary short of its bytes", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3}},
      {"huge curve count", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}},
      {"truncated count", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EbkSubregionModels<double> r(Slot(), false, 0);
    StreamCursor cursor = StreamCursor::ForReading(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.SaveLoad(&cursor, nullptr, qe_ns::kStreamRead), 29) << c.name;
    // A refused count must not have sized the lists, or a damaged record could ask for a huge
    // allocation.
    EXPECT_TRUE(r.summaries.empty()) << c.name;
    EXPECT_TRUE(r.curves.empty()) << c.name;
  }
}

TEST_F(EbkSpillTest, ModelRecordRoundTripsThroughTheStore) {
  qe_ns::ThreadFileStorage store;
  ASSERT_TRUE(store.Initialize(10, folder_.wide_path().c_str()));
  EbkSubregionModels<double> r(Slot(), true, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN parameters are deliberate: they must survive the trip, and they are why the summaries
  // are compared with memcmp below.
  r.summaries = {{0.5, 0.1, 1.0, 20.0, nan}, {0.3, 0.2, 2.0, 30.0, nan}, {0.2, 0.3, 3.0, 40.0, 1.5}};
  // The second trend is empty and has to come back as an empty entry, so that the positions in the
  // list still match the models.
  r.trendCoefficients = {Vector<double>({1.0, -2.0, 0.25}), qe_ns::SharedMatrix()};
  uint32_t counted = 0;
  ASSERT_EQ(r.SaveLoad(nullptr, &counted, qe_ns::kStreamWrite), 0);
  ASSERT_EQ(store.SwapSubregionModel(r, 4, 1, Slot()), 0);
  // The writer serialises into the scratch buffer of its own slot, whose size must equal the
  // counted one.
  EXPECT_EQ(store.ScratchOf(Slot().id).size(), counted);

  qe_ns::ContextSlotHolder other;
  // The receiver starts with opposite options and nine stale summaries, so the checks below fail
  // unless the load replaces them all.
  EbkSubregionModels<double> back(other.Slot(), false, 1);
  back.summaries.resize(9);
  ASSERT_EQ(store.SwapSubregionModel(back, 4, 2, other.Slot()), 0);
  EXPECT_EQ(back.optionByte, 1);
  EXPECT_EQ(back.keepCurves, 0);
  ASSERT_EQ(back.summaries.size(), 3u);
  EXPECT_EQ(std::memcmp(back.summaries.data(), r.summaries.data(), 3 * sizeof(r.summaries[0])), 0);
  EXPECT_TRUE(back.curves.empty());
  ASSERT_EQ(back.trendCoefficients.size(), 2u);
  EXPECT_TRUE(back.trendCoefficients[1].Empty());
  // A loaded matrix belongs to the slot that read it, not to the slot that wrote it.
  EXPECT_EQ(&back.trendCoefficients[0].Slot(), &other.Slot());
  EXPECT_EQ(qe_test::VectorValues<double>(back.trendCoefficients[0]), (std::vector<double>{1.0, -2.0, 0.25}));

  // An index never written: 29, the record untouched.
  EXPECT_EQ(store.SwapSubregionModel(back, 5, 2, other.Slot()), 29);
  EXPECT_EQ(back.summaries.size(), 3u);
  // Outside the store.
  EXPECT_EQ(store.SwapSubregionModel(back, 10, 2, other.Slot()), 29);
}

TEST_F(EbkSpillTest, RewritesAppendAndAnySlotReads) {
  qe_ns::ThreadFileStorage store;
  ASSERT_TRUE(store.Initialize(4, folder_.wide_path().c_str()));
  const uint8_t first[3] = {1, 2, 3};
  const uint8_t second[2] = {9, 8};
  ASSERT_EQ(store.WriteRecord(2, 3, first, 3), 0);
  ASSERT_EQ(store.WriteRecord(2, 2, second, 3), 0);
  // Key 2 was written twice to slot 3, 3 + 2 bytes. The newer record is appended and the key
  // points to it, so the read gives {9, 8}.
  EXPECT_EQ(store.DataFileSize(3), 5);  // both copies stay
  qe_ns::ThreadFileStorage::Scratch scratch;
  ASSERT_EQ(store.ReadRecord(2, scratch), 0);
  EXPECT_EQ(scratch, (qe_ns::ThreadFileStorage::Scratch{9, 8}));
  ASSERT_EQ(store.WriteRecord(1, 0, nullptr, 3), 0);
  ASSERT_EQ(store.ReadRecord(1, scratch), 0);
  EXPECT_TRUE(scratch.empty());
  // Slot 40 lies outside the store's slots and is refused with 29.
  EXPECT_EQ(store.WriteRecord(0, 1, first, 40), 29);

  // A table written from slot 3 and read on slot 7.
  LogBinTable t;
  LogBinTable::Reset(t);
  t.bins[7].weight = 2.5;
  ASSERT_EQ(store.SwapLogBinTable(t, 3, 1, qe_ns::ContextSlotPool::SlotAt(3)), 0);
  LogBinTable back;
  ASSERT_EQ(store.SwapLogBinTable(back, 3, 2, qe_ns::ContextSlotPool::SlotAt(7)), 0);
  ASSERT_NE(back.bins, nullptr);
  EXPECT_EQ(back.bins[7].weight, 2.5);
}

// A step over t takes (p0, p1) to e^-t * (p0, p1 + t * p0). Input and output may be the same
// state, so p1 has to be worked out from the old p0.
TEST(EbkPoissonSmoother, PropagationAndPasses) {
  qe_ns::PoissonState s{0.3, 0.7};
  qe_ns::PoissonStatePropagate(s, s, 0.0);
  EXPECT_EQ(s.p0, 0.3);
  EXPECT_EQ(s.p1, 0.7);
  // e^-1000 underflows to zero, and both terms must end as plain 0 rather than NaN.
  qe_ns::PoissonStatePropagate(s, s, 1000.0);
  EXPECT_EQ(s.p0, 0.0);
  EXPECT_EQ(s.p1, 0.0);
  qe_ns::PoissonState o{};
  qe_ns::PoissonStatePropagate(o, {1.0, 0.0}, 1.0);
  EXPECT_DOUBLE_EQ(o.p0, std::exp(-1.0));
  EXPECT_DOUBLE_EQ(o.p1, std::exp(-1.0));

  const qe_ns::PoissonPoint points[3] = {{0.0, 1.0}, {1.0, 2.0}, {3.0, 0.5}};
  qe_ns::PoissonState states[3] = {};
  int32_t flag = 0;
  ASSERT_EQ(qe_ns::PoissonStateSmoother::Forward(states, 1, points, false, {}, &flag, 1.0, 0.0), 0);
  EXPECT_EQ(states[0].p0, 1.0);
  EXPECT_EQ(states[0].p1, 0.0);
  ASSERT_EQ(qe_ns::PoissonStateSmoother::Forward(states, 3, points, false, {}, &flag, 0.5, 0.0), 0);
  // The rate 0.5 over the gap of 1 decays the first state by e^-0.5, and then the point's own
  // weight 2 is added to p0.
  EXPECT_DOUBLE_EQ(states[1].p0, std::exp(-0.5) + 2.0);
  // The gap from 1 to 3 at rate 0.5 is a step of 1, and p1 gathers 1 * p0 of the state before. The
  // point's weight goes into p0 alone.
  EXPECT_DOUBLE_EQ(states[2].p1, std::exp(-1.0) * (std::exp(-0.5) * 0.5 + 1.0 * states[1].p0));
  qe_ns::PoissonState back[3] = {};
  // The backward pass takes pointers to the last elements and walks down. It starts here from the
  // given state {1, 0}, carried over a distance of 2: 0.5 * 2 = 1, so p0 is e^-1 plus the weight
  // 0.5.
  ASSERT_EQ(qe_ns::PoissonStateSmoother::Backward(back + 2, 3, points + 2, true, {1.0, 0.0}, &flag, 0.5, 2.0), 0);
  EXPECT_DOUBLE_EQ(back[2].p0, std::exp(-1.0) + 0.5);
  EXPECT_DOUBLE_EQ(back[1].p0, std::exp(-1.0) * back[2].p0 + 2.0);
  flag = 1;
  qe_ns::PoissonState cancelled[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
  EXPECT_EQ(qe_ns::PoissonStateSmoother::Forward(cancelled, 3, points, false, {}, &flag, 1.0, 0.0), 25);
  // The first state is written before the flag is looked at; the -1 marks show that the pass went
  // no further.
  EXPECT_EQ(cancelled[0].p0, 1.0);
  EXPECT_EQ(cancelled[1].p0, -1.0);
  EXPECT_EQ(qe_ns::PlanarDistance({0.0, 0.0}, {3.0, 4.0}), 5.0);
}

// An entry names a list and a half-open range in it, and the list holds record numbers. Entry 0
// uses positions 0 and 1 of list1, which hold 2 and 0, so the records marked 12 and 10 come out in
// that order.
TEST_F(EbkSpillTest, SubsetRecordsAreCopiedInListOrder) {
  using Entries = share_ns::FileStorage2<qe_ns::SubsetEntry, int64_t, 1>;
  using List = share_ns::FileStorage2<uint64_t, int64_t, 1>;
  using Records = share_ns::FileStorage2<qe_ns::PlanarSubsetRecord, int64_t, 1>;
  Entries entries;
  List list0;
  List list1;
  Records records;
  const std::wstring folder = folder_.wide_path();
  ASSERT_TRUE(entries.InitFile(share_ns::FileStorageMode::kReadWrite, folder.c_str(), L"entries", L"bin"));
  ASSERT_TRUE(list0.InitFile(share_ns::FileStorageMode::kReadWrite, folder.c_str(), L"list0", L"bin"));
  ASSERT_TRUE(list1.InitFile(share_ns::FileStorageMode::kReadWrite, folder.c_str(), L"list1", L"bin"));
  ASSERT_TRUE(records.InitFile(share_ns::FileStorageMode::kReadWrite, folder.c_str(), L"records", L"bin"));
  for (uint8_t i = 0; i < 3; ++i) {
    qe_ns::PlanarSubsetRecord r{};
    r.bytes[0] = static_cast<uint8_t>(10 + i);
    r.bytes[31] = i;
    records.push_back(r);
  }
  list0.push_back(1);
  list1.push_back(2);
  list1.push_back(0);
  qe_ns::SubsetEntry e{};
  e.list = 1;
  e.first[1] = 0;
  e.end[1] = 2;
  entries.push_back(e);
  e.first[1] = e.end[1] = 1;  // an empty subset
  entries.push_back(e);
  // Only lists 0 and 1 exist, so this entry makes the loader throw, as does entry 3, which is past
  // the end of the entries.
  e.list = 2;
  entries.push_back(e);
  const share_ns::AbstractStorage<uint64_t, int64_t>* const lists[2] = {&list0, &list1};
  qe_ns::PlanarSubsetRecord out[2] = {};
  qe_ns::LoadSubregionRecords(entries, lists, records, out, 0);
  EXPECT_EQ(out[0].bytes[0], 12);
  EXPECT_EQ(out[0].bytes[31], 2);
  EXPECT_EQ(out[1].bytes[0], 10);
  qe_ns::PlanarSubsetRecord untouched[1] = {};
  untouched[0].bytes[0] = 99;
  qe_ns::LoadSubregionRecords(entries, lists, records, untouched, 1);
  EXPECT_EQ(untouched[0].bytes[0], 99);
  EXPECT_THROW(qe_ns::LoadSubregionRecords(entries, lists, records, untouched, 2), int);
  EXPECT_THROW(qe_ns::LoadSubregionRecords(entries, lists, records, untouched, 3), int);
}

TEST(EbkStreamCheckValues, WrittenValuesReadBackAndOthersAreRefused) {
  // One byte, two four-byte words and one eight-byte integer: 1 + 8 + 8 = 17. The integer starts
  // at offset 9, and -3 is FD followed by seven FF bytes.
  std::vector<uint8_t> bytes(17);
  uint32_t size = 0;
  StreamCursor w(bytes.data(), bytes.size());
  EXPECT_TRUE(qe_ns::StreamSaverCheckValue(uint8_t{7}, &w, &size, qe_ns::kStreamWrite));
  EXPECT_TRUE(qe_ns::StreamSaverCheckValue(&w, &size, qe_ns::kStreamWrite, 1u, 2u));
  EXPECT_TRUE(qe_ns::StreamSaverCheckValue(&w, &size, int64_t{-3}, qe_ns::kStreamWrite));
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(bytes[9], 0xFD);  // low word first
  EXPECT_EQ(bytes[16], 0xFF);
  StreamCursor r = StreamCursor::ForReading(bytes.data(), bytes.size());
  EXPECT_TRUE(qe_ns::StreamSaverCheckValue(uint8_t{7}, &r, nullptr, qe_ns::kStreamRead));
  // The mismatched pair is still consumed, both words of it. The cursor therefore stands at the
  // integer and the next check succeeds.
  EXPECT_FALSE(qe_ns::StreamSaverCheckValue(&r, nullptr, qe_ns::kStreamRead, 2u, 1u));
  EXPECT_TRUE(qe_ns::StreamSaverCheckValue(&r, nullptr, int64_t{-3}, qe_ns::kStreamRead));
  EXPECT_FALSE(qe_ns::StreamSaverCheckValue(&r, nullptr, int64_t{-3}, qe_ns::kStreamRead));  // nothing left
}

}  // namespace
