// Benchmark fixture shared by the step and profile benchmarks: the 50 steps of one PHP page.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace tessel::bench {

// SQL statements (their Xtype sql_xtype), HTTP calls and methods, as a PHP page makes them.
inline std::vector<std::unique_ptr<step::Step>> PageSteps(uint8_t sql_xtype) {
  std::vector<std::unique_ptr<step::Step>> steps;
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<step::Step> s;
    switch (i % 5) {
      case 0:
      case 1:
      case 2: {
        auto q = step::NewSqlStepX();
        q->Xtype = sql_xtype;
        q->Hash = hash::HashStr("SELECT * FROM users WHERE id = ?");
        q->Elapsed = 3 + i;
        q->Dbc = hash::HashStr("mysql://db:3306/app");
        q->P1 = {0x11, 0x22, 0x33, 0x44};
        q->Pcrc = 0x44;
        q->StartCpu = i;
        q->StartMem = 1 << 20;
        s = std::move(q);
        break;
      }
      case 3: {
        auto h = step::NewHttpcStepX();
        h->Url = hash::HashStr("/api/v1/items");
        h->Host = hash::HashStr("backend.local");
        h->Port = 8080;
        h->Elapsed = 120;
        h->StepId = 0x1234567890ABCDEFLL;
        s = std::move(h);
        break;
      }
      default: {
        auto m = step::NewMethodStepX();
        m->Hash = hash::HashStr("App\\Controller::index");
        m->Elapsed = 40;
        m->Stack = {11, 22, 33, 44};
        s = std::move(m);
        break;
      }
    }
    s->SetParent(i == 0 ? -1 : i / 10);
    s->SetIndex(i);
    s->SetStartTime(i * 7);
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace tessel::bench
