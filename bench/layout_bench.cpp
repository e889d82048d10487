// The page's layout time for one long field, inside the real program's page (offscreen, the
// program's own engine and Khmer font): each kind of text wrapped to the paper's width at two
// lengths ten times apart, and a whole receipt whose item name has that length drawn to its
// raster. Layout that costs time in proportion to the text grows about tenfold between the
// two; the receipt, whose field is cut before layout, hardly grows at all.
//
//     layout_bench [length]     (default: 5000 UTF-16 code units, and ten times that)

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "program/program_harness.h"

using namespace tembra;
using namespace tembra::testing;

namespace {

// Times, in the page, `runs` layouts of each text at `n` and `10 n` code units and keeps the
// fastest of each; answers {kind: [ms at n, ms at 10 n]}.
constexpr const char* kMeasure = R"JS((async function (n, runs) {
  var P = tembraLayoutProbe;
  var repeat = function (unit, length) {
    var text = unit.repeat(Math.ceil(length / unit.length));
    return text.slice(0, length - (length % unit.length));
  };
  var texts = {
    'Khmer text with blanks': function (k) { return repeat('\u179F\u17BD\u179F\u17D2\u178F\u17B8 \u1794\u17B6\u1799\u1786\u17B6 ', k); },
    'one Khmer word': function (k) { return repeat('\u179F\u17D2\u178F\u17B8\u1780\u17C6', k); },
    'one word of letters': function (k) { return repeat('a', k); },
    'English words': function (k) { return repeat('iced latte ', k); },
    'a letter and combining marks': function (k) { return 'a' + repeat('\u0301', k - 1); },
  };
  // The first drawing loads the font the layout measures with.
  await P.drawDisplayList([{kind: 'text', text: 'x'}]);
  var context = document.createElement('canvas').getContext('2d');
  context.font = P.cssFont('normal', false);
  var measure = function (text) { return context.measureText(text).width; };
  var fastest = function (work) {
    var best = Infinity;
    for (var i = 0; i < runs; ++i) {
      var start = performance.now();
      work();
      best = Math.min(best, performance.now() - start);
    }
    return best;
  };
  var result = {};
  Object.keys(texts).forEach(function (kind) {
    result['wrap ' + kind] = [n, 10 * n].map(function (k) {
      var text = texts[kind](k);
      return fastest(function () { P.wrapText(text, P.usableWidth, measure); });
    });
  });
  var receipt = function (k) {
    var payload = P.buildReceiptTestPayload();
    payload.items[0].name = texts['a letter and combining marks'](k);
    payload.items[1].name = texts['one Khmer word'](k);
    return payload;
  };
  var drawn = [];
  for (var k of [n, 10 * n]) {
    var best = Infinity;
    for (var i = 0; i < runs; ++i) {
      var start = performance.now();
      await P.drawDisplayList(P.layoutReceipt(receipt(k)));
      best = Math.min(best, performance.now() - start);
    }
    drawn.push(best);
  }
  result['receipt with two such item names, laid out and drawn'] = drawn;
  return result;
}))JS";

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long length = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
    if (length < 10) {
        std::fprintf(stderr, "the length must be at least 10\n");
        return 2;
    }
    QFile probe(TEMBRA_LAYOUT_PROBE);
    if (!probe.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", TEMBRA_LAYOUT_PROBE);
        return 1;
    }
    ProgramHarness program{ProgramHarness::Env{{"API_URL", ""}}};
    program.start();
    if (!program.wait_page_ready()) {
        std::fprintf(stderr, "the page did not load: %s\n", program.output().c_str());
        return 1;
    }
    if (auto loaded = program.eval(probe.readAll().toStdString() + "\n;typeof tembraLayoutProbe.wrapText");
        !loaded.ok() || *loaded != "function") {
        std::fprintf(stderr, "the layout code did not load: %s\n",
                     loaded.ok() ? loaded->dump().c_str() : loaded.error().c_str());
        return 1;
    }
    auto timed = program.eval(std::string(kMeasure) + "(" + std::to_string(length) + ", 3)", std::chrono::minutes(10));
    if (!timed.ok() || !timed->is_object()) {
        std::fprintf(stderr, "the measurement failed: %s\n",
                     timed.ok() ? timed->dump().c_str() : timed.error().c_str());
        return 1;
    }
    std::printf("layout time of one field, fastest of 3 runs, at %ld and %ld UTF-16 code units:\n", length,
                10 * length);
    for (const auto& [kind, times] : timed->items()) {
        const double shorter = times[0].get<double>();
        const double longer = times[1].get<double>();
        std::printf("%s: %.1f ms, %.1f ms, growth %.1fx\n", kind.c_str(), shorter, longer,
                    shorter > 0 ? longer / shorter : 0.0);
    }
    return 0;
}
