// A fresh job store per test: drive D: mapped to a temporary folder holding "Varnolt".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "printserver/jobstore/queue_dbase.h"

class QueueStoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // "D:\Varnolt" on this system.
    std::filesystem::path Store() const { return root_ / "d" / "Varnolt"; }
    std::filesystem::path QueueFile(const char* name) const { return Store() / name; }
    // Bytes of a file ("" when missing).
    std::string ReadFile(const std::filesystem::path& p) const;
    void WriteFile(const std::filesystem::path& p, const std::string& bytes) const;

    std::filesystem::path root_;
};

// An entry with a name, a size in MB and a state (layout entries).
QueueEntry MakeEntry(const std::string& name, float sizeMb = 0.0f, uint8_t state = 0);

// The entry names in view order.
std::vector<std::string> Names(QueueDbase& q);

// A queue file holding entries of these names.
std::string QueueBytes(const std::vector<std::string>& names);
