#pragma once

#include "platform/DiskCatalog.h"

namespace platform {

// The Linux disk catalog, read below root instead of "/": root/sys/block,
// root/sys/dev/block, root/sys/class/block, root/run/udev/data and
// root/proc/self/mountinfo. Tests hand it a tree of their own.
std::unique_ptr<DiskCatalog> OpenSysfsDiskCatalog(const std::string& root);

} // namespace platform
