/*
 * Blends each block's rms into the floor, with the weights picked against the old floor; an unset
 * floor simply takes the rms.
 */
#include "speech/noise_floor.h"

namespace qln::speech {

void NoiseFloor::update(double rms) {
  if (level_ == 0.0) {
    level_ = rms;
    return;
  }
  const Step& step = rms < level_ ? rates_.fall : rms >= threshold() ? rates_.riseWhileLoud : rates_.rise;
  level_ = rms * step.fresh + level_ * step.kept;
}

}  // namespace qln::speech
