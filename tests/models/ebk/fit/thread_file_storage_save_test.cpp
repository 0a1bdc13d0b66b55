// The spill store's keys and save sets: back-to-back records per slot,
// empty and unwritten keys, re-initialisation, the numbered data parts of a
// save, refused damaged sets, and many threads reading through other slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "models/ebk/fit/thread_file_storage.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::SpillIndexRecord;
using qe_ns::ThreadFileStorage;

// The contents depend on the key and the position, so a read that returns another key's bytes or
// starts at a wrong offset is noticed.
std::vector<uint8_t> Bytes(int64_t key, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(key * 31 + i * 7);
  return b;
}

int Write(ThreadFileStorage& store, int64_t key, size_t n, uint32_t slot) {
  const std::vector<uint8_t> b = Bytes(key, n);
  return store.WriteRecord(key, static_cast<uint32_t>(n), b.data(), slot);
}

TEST(ThreadFileStorageKeys, RecordsOfOneSlotLieBackToBack) {
  ThreadFileStorage store;
  ASSERT_EQ(store.Init(8), 0);
  EXPECT_EQ(store.KeyCount(), 8);
  ASSERT_EQ(Write(store, 0, 5, 3), 0);
  ASSERT_EQ(Write(store, 1, 7, 3), 0);
  // 5 + 7 bytes with no header or padding between the records.
  EXPECT_EQ(store.DataFileSize(3), 12);
  ThreadFileStorage::Scratch scratch;
  ASSERT_EQ(store.ReadRecord(1, scratch), 0);
  EXPECT_EQ(scratch, Bytes(1, 7));
  ASSERT_EQ(store.ReadRecord(0, scratch), 0);
  EXPECT_EQ(scratch, Bytes(0, 5));
  // Unwritten and size-0 keys read empty.
  ASSERT_EQ(store.WriteRecord(2, 0, nullptr, 3), 0);
  for (int64_t key : {2, 5}) {
    EXPECT_FALSE(store.HasRecord(key));
    // The buffer is filled beforehand so that an empty read has to clear it, not just leave it
    // alone.
    scratch.assign(3, 1);
    ASSERT_EQ(store.ReadRecord(key, scratch), 0);
    EXPECT_TRUE(scratch.empty());
  }
  EXPECT_TRUE(store.HasRecord(0));
  EXPECT_FALSE(store.HasRecord(-1));
  EXPECT_FALSE(store.HasRecord(8));
  // A second Init discards records and files.
  ASSERT_EQ(store.Init(3), 0);
  EXPECT_EQ(store.KeyCount(), 3);
  EXPECT_FALSE(store.HasRecord(0));
  EXPECT_EQ(store.DataFileSize(3), 0);
}

// Writes keys 0, 3, ... 99 with 10 + key bytes each, even keys through slot 3 and odd ones through
// slot 17, and saves the set. Key 1 gets an empty record through slot 5. The tests depend on these
// sizes and slots.
class ThreadFileStorageSave : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = qe_test::UniqueSaveName("tfs");
    ASSERT_EQ(store_.Init(100), 0);
    for (int64_t key = 0; key < 100; key += 3) ASSERT_EQ(Write(store_, key, 10 + key, key % 2 == 0 ? 3 : 17), 0);
    ASSERT_EQ(store_.WriteRecord(1, 0, nullptr, 5), 0);
    ASSERT_TRUE(store_.SaveLoadFile(name_.c_str(), StatusSaver::kSave));
  }
  void TearDown() override { qe_test::RemoveSaveSet(name_); }

  std::wstring name_;
  ThreadFileStorage store_;
};

TEST_F(ThreadFileStorageSave, OnlyTheWrittenSlotsBecomeNumberedParts) {
  EXPECT_FALSE(qe_test::StorageFileData(qe_test::SaveSetFile(name_, "ds34")).empty());
  // Parts are numbered by the order of the slots that hold data, not by slot number: slot 3
  // becomes part 0 and slot 17 part 1.
  const std::vector<uint8_t> first = qe_test::StorageFileData(qe_test::SaveSetFile(name_, "ds35-0"));
  const std::vector<uint8_t> second = qe_test::StorageFileData(qe_test::SaveSetFile(name_, "ds35-1"));
  EXPECT_EQ(static_cast<int64_t>(first.size()), store_.DataFileSize(3));
  EXPECT_EQ(static_cast<int64_t>(second.size()), store_.DataFileSize(17));
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 10), Bytes(0, 10));
  // Key 3 is the first odd key written, so its 13 bytes open the second part.
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 13), Bytes(3, 13));
  // The empty record through slot 5 adds no data and so no third part.
  FILE* third = std::fopen(qe_test::SaveSetFile(name_, "ds35-2").c_str(), "rb");
  EXPECT_EQ(third, nullptr);
  if (third != nullptr) std::fclose(third);

  ThreadFileStorage loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name_.c_str(), StatusSaver::kLoad));
  EXPECT_EQ(loaded.KeyCount(), 100);
  ThreadFileStorage::Scratch scratch;
  for (int64_t key = 0; key < 100; ++key) {
    ASSERT_EQ(loaded.ReadRecord(key, scratch), 0);
    // Keys that were left unwritten and the empty key 1 look the same after loading: the read
    // succeeds and gives no bytes.
    EXPECT_EQ(scratch, key % 3 == 0 ? Bytes(key, 10 + key) : std::vector<uint8_t>()) << key;
    EXPECT_EQ(loaded.HasRecord(key), key % 3 == 0);
  }
  for (uint32_t slot = 0; slot < 40; ++slot) {
    if (slot != 3 && slot != 17) {
      EXPECT_EQ(loaded.DataFileSize(slot), 0) << slot;
    }
  }
}

TEST_F(ThreadFileStorageSave, DamagedIndexesAreRefused) {
  const std::string index = qe_test::SaveSetFile(name_, "ds34");
  const std::vector<uint8_t> good = qe_test::StorageFileData(index);
  // Views the index as an array of records, one per key in key order, so at(b, 3) is the record of
  // key 3.
  auto at = [](std::vector<uint8_t>& b, size_t k) { return reinterpret_cast<SpillIndexRecord*>(b.data()) + k; };
  // Each entry breaks one rule of the index. Key 99 was the last one written to slot 17, so a
  // single extra byte already runs past the end of that part. The last case drops one 16-byte
  // record, leaving 99 for 100 keys.
  const std::vector<std::pair<const char*, std::function<void(std::vector<uint8_t>&)>>> damages = {
      {"slot 40", [&](std::vector<uint8_t>& b) { at(b, 3)->slot = 40; }},
      {"offset past the file", [&](std::vector<uint8_t>& b) { at(b, 6)->offset = 1u << 20; }},
      {"size past the file", [&](std::vector<uint8_t>& b) { at(b, 99)->size += 1; }},
      {"empty record with an offset", [&](std::vector<uint8_t>& b) { at(b, 1)->offset = 4; }},
      {"fewer records than keys", [](std::vector<uint8_t>& b) { b.resize(b.size() - 16); }},
  };
  for (const auto& [what, damage] : damages) {
    // Each damage starts from a fresh copy, so a refusal is due to that damage alone.
    std::vector<uint8_t> bytes = good;
    damage(bytes);
    ASSERT_TRUE(qe_test::WriteStorageFile(index, bytes, 16));
    ThreadFileStorage loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name_.c_str(), StatusSaver::kLoad)) << what;
  }
  // Loading the untouched index again shows that the refusals came from the edits and not from the
  // way the file is rewritten.
  ASSERT_TRUE(qe_test::WriteStorageFile(index, good, 16));
  ThreadFileStorage loaded;
  EXPECT_TRUE(loaded.SaveLoadFile(name_.c_str(), StatusSaver::kLoad));
}

// Key k * 16 + t is written by thread t through slot t, so no two writers share a key or a slot.
// The join between the two phases means that reading starts only after all the writing is done.
TEST(ThreadFileStorageThreads, SixteenWritersThenReadersThroughOtherSlots) {
  constexpr int kThreads = 16;
  constexpr int64_t kKeys = 10000;
  ThreadFileStorage store;
  ASSERT_EQ(store.Init(kKeys * kThreads), 0);
  auto run = [&](auto&& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& th : threads) th.join();
  };
  // Each thread counts in its own element, and the checks run on the main thread after the joins.
  std::vector<int> failures(kThreads, 0);
  run([&](int t) {
    for (int64_t k = 0; k < kKeys; ++k) {
      const int64_t key = k * kThreads + t;
      if (Write(store, key, 1 + key % 23, static_cast<uint32_t>(t)) != 0) ++failures[t];
    }
  });
  run([&](int t) {
    // Readers use the scratch buffers of slots 20 to 35, apart from the writers' slots 0 to 15, so
    // records are read through a slot that did not write them.
    ThreadFileStorage::Scratch& scratch = store.ScratchOf(static_cast<uint32_t>(t + 20));
    for (int64_t k = 0; k < kKeys; ++k) {
      // The shift 1 + k % 15 runs from 1 to 15, so modulo 16 it cannot land on t itself. Thread 15
      // starts with writer 0, then 1, and so on.
      const int64_t key = k * kThreads + (t + 1 + k % (kThreads - 1)) % kThreads;  // another writer's key
      if (store.ReadRecord(key, scratch) != 0 || scratch != Bytes(key, 1 + key % 23)) ++failures[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
