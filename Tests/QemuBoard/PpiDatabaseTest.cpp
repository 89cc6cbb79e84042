// The QEMU board's PPI database on the host: lists installed whole or not at
// all, each notify firing once per matching PPI (callbacks at once, also
// when a callback installs or registers more; dispatch notifies at the
// dispatcher's boundaries), ReInstallPpi.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QemuBoard/PpiDatabase.h"

namespace {

using qemu_board::PpiDatabase;

// Status codes PEIMs compare against, written out.
constexpr EFI_STATUS kSuccess = 0x00000000;
constexpr EFI_STATUS kInvalidParameter = 0x80000002;
constexpr EFI_STATUS kOutOfResources = 0x80000009;
constexpr EFI_STATUS kNotFound = 0x8000000E;
constexpr EFI_STATUS kDeviceError = 0x80000007;

constexpr UINT32 kPpi = 0x00000010;
constexpr UINT32 kCallback = 0x00000020;
constexpr UINT32 kDispatch = 0x00000040;
constexpr UINT32 kTerminate = 0x80000000;

EFI_GUID gGuidA = {0xA1, 0x1, 0x1, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID gGuidB = {0xB2, 0x2, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};

// A notify descriptor and the test's record of what it saw; the callback
// finds the record by the descriptor's address.
struct Watcher {
  EFI_PEI_NOTIFY_DESCRIPTOR descriptor;
  std::vector<VOID*> seen;  // the Ppi of each firing
  std::function<void()> onFire;
  EFI_STATUS result = kSuccess;
};

std::map<const EFI_PEI_NOTIFY_DESCRIPTOR*, Watcher*> gWatchers;

EFI_STATUS EFIAPI Record(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi) {
  Watcher* watcher = gWatchers.at(descriptor);
  watcher->seen.push_back(ppi);
  if (watcher->onFire) watcher->onFire();
  return watcher->result;
}

class BoardPpiDatabase : public ::testing::Test {
 protected:
  void SetUp() override { database_->Reset(nullptr); }
  void TearDown() override { gWatchers.clear(); }

  Watcher& NewWatcher(UINT32 flags, EFI_GUID* guid) {
    watchers_.push_back(std::make_unique<Watcher>());
    Watcher& watcher = *watchers_.back();
    watcher.descriptor = {flags | kTerminate, guid, Record};
    gWatchers[&watcher.descriptor] = &watcher;
    return watcher;
  }
  EFI_PEI_PPI_DESCRIPTOR* NewPpi(EFI_GUID* guid, UINT32 flags = kPpi | kTerminate) {
    ppis_.push_back(std::make_unique<EFI_PEI_PPI_DESCRIPTOR>());
    *ppis_.back() = {flags, guid, ppis_.back().get()};  // the PPI is its descriptor's address
    return ppis_.back().get();
  }

  std::unique_ptr<PpiDatabase> database_ = std::make_unique<PpiDatabase>();
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> ppis_;
};

TEST_F(BoardPpiDatabase, ACallbackFiresOnceForEachPpiInstalledBeforeOrAfterIt) {
  EFI_PEI_PPI_DESCRIPTOR* before = NewPpi(&gGuidA);
  EFI_PEI_PPI_DESCRIPTOR* other = NewPpi(&gGuidB);
  ASSERT_EQ(database_->Install(before), kSuccess);
  ASSERT_EQ(database_->Install(other), kSuccess);
  Watcher& watcher = NewWatcher(kCallback, &gGuidA);
  ASSERT_EQ(database_->Notify(&watcher.descriptor), kSuccess);
  EXPECT_EQ(watcher.seen, (std::vector<VOID*>{before}));
  EFI_PEI_PPI_DESCRIPTOR* after = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(after), kSuccess);
  database_->RunDispatchNotifies();
  EXPECT_EQ(watcher.seen, (std::vector<VOID*>{before, after}));
}

TEST_F(BoardPpiDatabase, ANotifyRegisteredInsideACallbackFiresOnceForThePpi) {
  Watcher& outer = NewWatcher(kCallback, &gGuidA);
  Watcher& inner = NewWatcher(kCallback, &gGuidA);
  outer.onFire = [&] {
    if (outer.seen.size() == 1) {
      EXPECT_EQ(database_->Notify(&inner.descriptor), kSuccess);
    }
  };
  ASSERT_EQ(database_->Notify(&outer.descriptor), kSuccess);
  EFI_PEI_PPI_DESCRIPTOR* ppi = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(ppi), kSuccess);
  EXPECT_EQ(outer.seen, (std::vector<VOID*>{ppi}));
  EXPECT_EQ(inner.seen, (std::vector<VOID*>{ppi}));
}

TEST_F(BoardPpiDatabase, APpiInstalledByACallbackDuringNotifyPpiFiresTheNewNotifyOnce) {
  EFI_PEI_PPI_DESCRIPTOR* first = NewPpi(&gGuidA);
  EFI_PEI_PPI_DESCRIPTOR* second = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(first), kSuccess);
  Watcher& watcher = NewWatcher(kCallback, &gGuidA);
  watcher.onFire = [&] {
    if (watcher.seen.size() == 1) {
      EXPECT_EQ(database_->Install(second), kSuccess);
    }
  };
  ASSERT_EQ(database_->Notify(&watcher.descriptor), kSuccess);
  EXPECT_EQ(watcher.seen, (std::vector<VOID*>{first, second}));
}

TEST_F(BoardPpiDatabase, ADispatchNotifyWaitsForTheBoundaryAndFiresOncePerPpi) {
  Watcher& watcher = NewWatcher(kDispatch, &gGuidA);
  EFI_PEI_PPI_DESCRIPTOR* early = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(early), kSuccess);
  ASSERT_EQ(database_->Notify(&watcher.descriptor), kSuccess);
  EFI_PEI_PPI_DESCRIPTOR* late = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(late), kSuccess);
  EXPECT_TRUE(watcher.seen.empty()) << "a dispatch notify fired before the boundary";
  database_->RunDispatchNotifies();
  EXPECT_EQ(watcher.seen, (std::vector<VOID*>{early, late}));
  database_->RunDispatchNotifies();
  EXPECT_EQ(watcher.seen.size(), 2u) << "a second boundary fired the same pairs again";
  EFI_PEI_PPI_DESCRIPTOR* next = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(next), kSuccess);
  database_->RunDispatchNotifies();
  EXPECT_EQ(watcher.seen, (std::vector<VOID*>{early, late, next}));
}

TEST_F(BoardPpiDatabase, WhatADispatchNotifyInstallsFiresAtTheSameBoundary) {
  Watcher& onA = NewWatcher(kDispatch, &gGuidA);
  Watcher& onB = NewWatcher(kDispatch, &gGuidB);
  EFI_PEI_PPI_DESCRIPTOR* b = NewPpi(&gGuidB);
  onA.onFire = [&] { EXPECT_EQ(database_->Install(b), kSuccess); };
  ASSERT_EQ(database_->Notify(&onA.descriptor), kSuccess);
  ASSERT_EQ(database_->Notify(&onB.descriptor), kSuccess);
  EFI_PEI_PPI_DESCRIPTOR* a = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(a), kSuccess);
  database_->RunDispatchNotifies();
  EXPECT_EQ(onA.seen, (std::vector<VOID*>{a}));
  EXPECT_EQ(onB.seen, (std::vector<VOID*>{b}));
}

TEST_F(BoardPpiDatabase, ACallbackIsNoDispatchNotifyAndTheLastFailureIsKept) {
  Watcher& callback = NewWatcher(kCallback, &gGuidA);
  callback.result = kDeviceError;
  ASSERT_EQ(database_->Notify(&callback.descriptor), kSuccess);
  EXPECT_EQ(database_->LastFailedNotify(), kSuccess);
  ASSERT_EQ(database_->Install(NewPpi(&gGuidA)), kSuccess);
  database_->RunDispatchNotifies();
  EXPECT_EQ(callback.seen.size(), 1u);
  EXPECT_EQ(database_->LastFailedNotify(), kDeviceError);
}

TEST_F(BoardPpiDatabase, AListWithABadEntryInstallsNothing) {
  struct Case {
    const char* name;
    std::vector<EFI_PEI_PPI_DESCRIPTOR> list;
  };
  const std::vector<Case> cases = {
      {"no PPI flag on the second", {{kPpi, &gGuidA, nullptr}, {kTerminate, &gGuidB, nullptr}}},
      {"null GUID on the second", {{kPpi, &gGuidA, nullptr}, {kPpi | kTerminate, nullptr, nullptr}}},
      {"a notify flag instead", {{kCallback | kTerminate, &gGuidA, nullptr}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(database_->Install(c.list.data()), kInvalidParameter) << c.name;
    EXPECT_EQ(database_->Locate(&gGuidA, 0, nullptr, nullptr), kNotFound) << c.name;
  }
  EXPECT_EQ(database_->Install(nullptr), kInvalidParameter);
  const EFI_PEI_NOTIFY_DESCRIPTOR badNotify[] = {{kCallback, &gGuidA, Record}, {kCallback | kTerminate, &gGuidA, nullptr}};
  EXPECT_EQ(database_->Notify(badNotify), kInvalidParameter);
  Watcher& later = NewWatcher(kCallback, &gGuidA);
  ASSERT_EQ(database_->Notify(&later.descriptor), kSuccess);
  ASSERT_EQ(database_->Install(NewPpi(&gGuidA)), kSuccess);
  EXPECT_EQ(later.seen.size(), 1u) << "the refused notify list left an entry behind";
}

TEST_F(BoardPpiDatabase, AListThatDoesNotFitInstallsNothing) {
  std::vector<EFI_PEI_PPI_DESCRIPTOR> list(PpiDatabase::kMaxPpis, {kPpi, &gGuidA, nullptr});
  list.back().Flags |= kTerminate;
  ASSERT_EQ(database_->Install(NewPpi(&gGuidB)), kSuccess);
  EXPECT_EQ(database_->Install(list.data()), kOutOfResources);
  EXPECT_EQ(database_->Locate(&gGuidA, 0, nullptr, nullptr), kNotFound);
  list.pop_back();
  list.back().Flags |= kTerminate;
  EXPECT_EQ(database_->Install(list.data()), kSuccess);
  EXPECT_EQ(database_->Locate(&gGuidA, PpiDatabase::kMaxPpis - 2, nullptr, nullptr), kSuccess);
}

TEST_F(BoardPpiDatabase, ReinstallReplacesThePpiAndFiresItsCallbacks) {
  EFI_PEI_PPI_DESCRIPTOR* old = NewPpi(&gGuidA);
  EFI_PEI_PPI_DESCRIPTOR* replacement = NewPpi(&gGuidA);
  ASSERT_EQ(database_->Install(old), kSuccess);
  Watcher& watcher = NewWatcher(kCallback, &gGuidA);
  ASSERT_EQ(database_->Notify(&watcher.descriptor), kSuccess);
  ASSERT_EQ(database_->Reinstall(old, replacement), kSuccess);
  EXPECT_EQ(watcher.seen, (std::vector<VOID*>{old, replacement}));
  VOID* found = nullptr;
  ASSERT_EQ(database_->Locate(&gGuidA, 0, nullptr, &found), kSuccess);
  EXPECT_EQ(found, replacement);
  EXPECT_EQ(database_->Locate(&gGuidA, 1, nullptr, nullptr), kNotFound);
  EXPECT_EQ(database_->Reinstall(old, replacement), kNotFound);
  EFI_PEI_PPI_DESCRIPTOR notAPpi = {kTerminate, &gGuidA, nullptr};
  EXPECT_EQ(database_->Reinstall(replacement, &notAPpi), kInvalidParameter);
}

}  // namespace
