// The route tests' set-up: a platform's changes applied into an undo list of their own,
// whose state file lives in a temporary folder; reverting the list is the session's undo.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "netcfg/undo_list.h"
#include "../support/temporary_folder.h"

namespace varux::testing {

struct RouteSetUp {
    TemporaryFolder folder;
    std::unique_ptr<undoList> list;
    Result<void> result;

    void undo() { list->revertAll(); }
};

using ConfigureRoutes = Result<void> (*)(undoList&, CommandRunner&, std::string_view ifName,
                                         std::string_view clientIP, std::string_view serverIP, int mtu,
                                         std::string_view endpointIP);

inline std::unique_ptr<RouteSetUp> setUpRoutes(ConfigureRoutes configure, CommandRunner& runner,
                                               std::string_view ifName, std::string_view endpointIP) {
    auto set = std::make_unique<RouteSetUp>();
    auto list = undoList::open(runner, ifName, set->folder.path, nullptr);
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return set;
    set->list = std::move(*list);
    set->result = configure(*set->list, runner, ifName, "10.8.0.2", "10.8.0.1", 1300, endpointIP);
    return set;
}

}  // namespace varux::testing
