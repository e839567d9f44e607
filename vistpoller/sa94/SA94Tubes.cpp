/*
 * Looks up tube settings by the meter's codes. A DN code picks both the diameter and the row of
 * the flow table, and percentOf then takes a share of the flow found. For example, DN code 5 is 80
 * mm, flow code 3 gives 32, and 4 percent of that is 1.28.
 */
#include "vistpoller/sa94/SA94Tubes.h"

namespace sa94 {

namespace {

// Code 11, the 6 mm tube, breaks the rising order and has no row in kMaxFlow.
const int kDiameterMm[12] = {10, 15, 25, 40, 50, 80, 100, 150, 200, 300, 400, 6};

// Rows by DN code, columns by maximum-flow code: eleven steps of the series
// 1 1.25 1.6 2 2.5 3.2 4 5 6 8 (times a power of ten).
const float kMaxFlow[11][11] = {
    {0.25f, 0.32f, 0.4f, 0.5f, 0.6f, 0.8f, 1.0f, 1.25f, 1.6f, 2.0f, 2.5f},
    {0.6f, 0.8f, 1.0f, 1.25f, 1.6f, 2.0f, 2.5f, 3.2f, 4.0f, 5.0f, 6.0f},
    {1.6f, 2.0f, 2.5f, 3.2f, 4.0f, 5.0f, 6.0f, 8.0f, 10.0f, 12.5f, 16.0f},
    {4.0f, 5.0f, 6.0f, 8.0f, 10.0f, 12.5f, 16.0f, 20.0f, 25.0f, 32.0f, 40.0f},
    {6.0f, 8.0f, 10.0f, 12.5f, 16.0f, 20.0f, 25.0f, 32.0f, 40.0f, 50.0f, 60.0f},
    {16.0f, 20.0f, 25.0f, 32.0f, 40.0f, 50.0f, 60.0f, 80.0f, 100.0f, 125.0f, 160.0f},
    {25.0f, 32.0f, 40.0f, 50.0f, 60.0f, 80.0f, 100.0f, 125.0f, 160.0f, 200.0f, 250.0f},
    {60.0f, 80.0f, 100.0f, 125.0f, 160.0f, 200.0f, 250.0f, 320.0f, 400.0f, 500.0f, 600.0f},
    {100.0f, 125.0f, 160.0f, 200.0f, 250.0f, 320.0f, 400.0f, 500.0f, 600.0f, 800.0f, 1000.0f},
    {250.0f, 320.0f, 400.0f, 500.0f, 600.0f, 800.0f, 1000.0f, 1250.0f, 1600.0f, 2000.0f, 2500.0f},
    {400.0f, 500.0f, 600.0f, 800.0f, 1000.0f, 1250.0f, 1600.0f, 2000.0f, 2500.0f, 3200.0f, 4000.0f},
};

}  // namespace

int diameterByCode(unsigned dnCode) { return dnCode <= 11 ? kDiameterMm[dnCode] : 10; }

float maxFlowByCodes(unsigned maxFlowCode, unsigned dnCode) {
  // Keeps both indexes inside the table; DN code 11 therefore gives -1.0 although it has a
  // diameter.
  if (maxFlowCode > 10 || dnCode > 10) return -1.0f;
  return kMaxFlow[dnCode][maxFlowCode];
}

// The cast comes before the division, as integer division would turn 4 / 100 into 0.
float percentOf(int percent, float value) { return static_cast<float>(percent) / 100.0f * value; }

}  // namespace sa94
