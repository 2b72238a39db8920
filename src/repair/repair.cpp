#include "repair/repair.hpp"

#include "repair/drop_repair.hpp"
#include "repair/strip_repair.hpp"

std::unique_ptr<ScanEvents> make_repair(RepairKind kind, ByteSink& sink, Policy policy) {
    if (kind == RepairKind::STRIP) return std::make_unique<StripRepair>(sink, policy);
    return std::make_unique<DropRepair>(sink);
}
