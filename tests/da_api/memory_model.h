// A small object model built in memory for the command interface's unit
// tests: a plain computer registered as the local one, disks with an NT
// signature, and partitions in a table the test owns, each with an optional
// parameter block.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"

namespace DaApi {

using Engine::PartitionHolder;
using Engine::PlainComputer;
using Engine::PlainDisk;
using Engine::TableHolder;

class MemoryModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::ResetEngineState();
        ResetStateBlock();
        local_ = new PlainComputer();
        Engine::GetComputerList().Append(local_);
        Engine::SetPlainComputer(local_);
    }
    void TearDown() override {
        // The test's partitions belong to no table tree: the disks would only
        // unlink them.
        for (Engine::Disk* d = local_->disks.First(); d; d = Engine::DiskList::Next(d))
            while (Engine::Holder* h = d->holders.Last()) {
                d->holders.Unlink(h);
                delete h;
            }
        ResetStateBlock();
        Engine::ResetEngineState();
        tables_.clear();
    }

    PlainDisk* AddDisk(uint32_t signature) {
        auto* disk = new PlainDisk(local_);
        local_->disks.Append(disk);
        disk->ntSignature = signature;
        // The partitions' entries live in a table the test owns; it is never
        // written, only read for the type bytes.
        tables_.push_back(std::make_unique<TableHolder>(disk, 0, 0, nullptr));
        return disk;
    }

    // A partition in slot `slot` of the disk's table, with a parameter block
    // of file-system `kind` and `serial` (none when kind is 0).
    PartitionHolder* AddPartition(PlainDisk* disk, uint8_t slot, uint64_t start, uint8_t type, uint32_t kind,
                                  const std::vector<uint8_t>& serial) {
        TableHolder* table = TableOf(disk);
        table->entries[slot].raw.type = type;
        auto* holder = new PartitionHolder(disk, start, 1000, slot, table, nextId_);
        nextId_ += 2;
        disk->holders.Append(holder);
        if (kind != 0) {
            auto* block = new VirtFs();
            block->fsKind = kind;
            std::memcpy(block->serial, serial.data(), serial.size());
            holder->userData = block;
        }
        return holder;
    }

    TableHolder* TableOf(PlainDisk* disk) {
        for (auto& table : tables_)
            if (table->disk == disk) return table.get();
        return nullptr;
    }

    static std::u16string Path(const char* text) { return std::u16string(text, text + std::strlen(text)); }
    static std::string Narrow(const std::optional<std::u16string>& text) {
        if (!text) return "<none>";
        return std::string(text->begin(), text->end());
    }

    PlainComputer* local_ = nullptr;
    std::vector<std::unique_ptr<TableHolder>> tables_;
    uint32_t nextId_ = 219;
};

}  // namespace DaApi
