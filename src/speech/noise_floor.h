// The background level that "voiced" is judged against: a level tracked per
// 100 ms block that falls quickly to a quieter background and rises slowly,
// and a block is voiced when it is clearly above it. The meter and the
// analyzer's voiced-speech accounting track it at different rates; the rule
// and the margin are the same for both.
#pragma once

namespace qln::speech {

class NoiseFloor {
 public:
  // One update: level = rms * fresh + level * kept. Both weights are given,
  // not derived, so the arithmetic is exactly the one written down.
  struct Step {
    double fresh;
    double kept;
  };
  struct Rates {
    Step fall;           // a block quieter than the floor
    Step rise;           // a block above the floor
    Step riseWhileLoud;  // a block clearly above it (voiced by the old floor)
  };

  // The meter's floor: any block above it raises it alike.
  static constexpr Rates kMeterRates{{0.1, 0.9}, {0.005, 0.995}, {0.005, 0.995}};
  // The analyzer's safety floor hardly rises while the level is loud, so long
  // speech does not lift it to the speech level.
  static constexpr Rates kSafetyRates{{0.1, 0.9}, {0.005, 0.995}, {0.0005, 0.9995}};

  explicit NoiseFloor(Rates rates) : rates_(rates) {}

  // The first block sets the floor; a silent start leaves it unset (0).
  void update(double rms);
  // Clearly above the floor: three times it plus a margin for near-silence.
  bool isVoiced(double rms) const { return rms > threshold(); }
  double threshold() const { return level_ * kVoiceFactor + kVoiceEpsilon; }
  double level() const { return level_; }

  static constexpr double kVoiceFactor = 3.0;
  static constexpr double kVoiceEpsilon = 0.0008;

 private:
  Rates rates_;
  double level_ = 0.0;
};

}  // namespace qln::speech
