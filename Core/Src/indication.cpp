// Status lights and buzzer. A fault (emergency switch or ground fault) blinks both reds and sounds
// short bursts; otherwise each gun's light shows its pilot state and state D sounds long bursts.
// A gun whose pilot left every window while charging blinks its own red with short bursts.
#include "indication.h"

#include "ext_var.h"
#include "main.h"

namespace {

// Blink and buzzer phases, in ticks of 1 ms.
constexpr uint16_t kBlinkHalfPeriod = 500;
constexpr uint16_t kFaultBurst = 100;
constexpr uint16_t kStateDBurst = 500;

struct Output {
  GPIO_TypeDef* port;
  uint16_t pin;
  void set(bool high) const { HAL_GPIO_WritePin(port, pin, high ? GPIO_PIN_SET : GPIO_PIN_RESET); }
  void toggle() const { HAL_GPIO_TogglePin(port, pin); }
};

struct GunLight {
  volatile uint8_t& cp_state;
  volatile charger_parameters& record;
  Output red, green, blue;
  volatile uint16_t& blink;
};

// Whether the gun's blink countdown has run out; if so it starts the next half period.
bool BlinkExpired(volatile uint16_t& blink) {
  if (blink != 0U) {
    return false;
  }
  blink = kBlinkHalfPeriod;
  return true;
}

// A: steady blue. B: blue blinks while waiting for a tag or stopped, green and blue blink together
// once authorized (one blink phase for both guns). C: steady green while charging, red and blue
// otherwise. D: steady red and the buzzer. Unclassified: nothing is written.
// Returns whether the gun asks for the buzzer.
bool ShowGun(const GunLight& gun, uint8_t pilot_fault) {
  if (pilot_fault != 0U) {
    gun.green.set(false);
    gun.blue.set(false);
    if (BlinkExpired(gun.blink)) {
      gun.red.toggle();
    }
    return true;
  }
  switch (gun.cp_state) {
    case STATE_A:
      gun.red.set(false);
      gun.green.set(false);
      gun.blue.set(true);
      return false;
    case STATE_B:
      gun.red.set(false);
      // A stopped gun cannot start before it is unplugged, whatever authorization it holds.
      if (gun.record.Authentication_done != 1U || gun.record.chargingStop != 0U) {
        gun.green.set(false);
        if (BlinkExpired(gun.blink)) {
          gun.blue.toggle();
        }
      } else if (BlinkExpired(gun.blink)) {
        lclflagLED = static_cast<unsigned char>(1U - lclflagLED);
        gun.green.set(lclflagLED == 1U);
        gun.blue.set(lclflagLED == 1U);
      }
      return false;
    case STATE_C:
      // A stop block clears chargingStart without recording a stop: the relay is open then.
      if (gun.record.chargingStop == 0U && gun.record.chargingStart == 1U) {
        gun.red.set(false);
        gun.green.set(true);
        gun.blue.set(false);
      } else {
        gun.red.set(true);
        gun.green.set(false);
        gun.blue.set(true);
        BlinkExpired(gun.blink);  // keeps the countdown running in step
      }
      return false;
    case STATE_D:
      gun.red.set(true);
      gun.green.set(false);
      gun.blue.set(false);
      return true;
    default:
      return false;
  }
}

void ShowFault(void) {
  if (red_led_blink == 0U) {
    red_led_blink = kBlinkHalfPeriod;
    TOGGLE_LED1R;
    TOGGLE_LED2R;
  }
  LED1G_OFF;
  LED1B_OFF;
  LED2G_OFF;
  LED2B_OFF;
  alarm = 1;
}

// While sounding, the output is inverted on every tick: a 500 Hz tone in bursts whose length is
// chosen from the fault flags at the start of each phase.
void DriveBuzzer(void) {
  if (alarm == 0U) {
    BUZZER_OFF;
    return;
  }
  if (buzzer_enable_time == 0U) {
    buzzer_enable_time =
        (Emergency_stop != 0U || GFD_stop != 0U || cp_fault != 0U || cp_fault_1 != 0U)
            ? kFaultBurst
            : kStateDBurst;
    buzzer_enable = static_cast<unsigned char>(buzzer_enable == 0U ? 1U : 0U);
  }
  if (buzzer_enable != 0U) {
    TOGGLE_BUZZER;
  } else {
    BUZZER_OFF;
  }
}

}  // namespace

void status_indication(void) {
  if (Emergency_stop != 0U || GFD_stop != 0U) {
    ShowFault();
  } else {
    const GunLight gun1{CURRENT_STATE,
                        GUN1,
                        {LED1_R_GPIO_Port, LED1_R_Pin},
                        {LED1_G_GPIO_Port, LED1_G_Pin},
                        {LED1_B_GPIO_Port, LED1_B_Pin},
                        blue_led_blink};
    const GunLight gun2{CURRENT_STATE_1,
                        GUN2,
                        {LED2_R_GPIO_Port, LED2_R_Pin},
                        {LED2_G_GPIO_Port, LED2_G_Pin},
                        {LED2_B_GPIO_Port, LED2_B_Pin},
                        blue_led_blink_1};
    const bool first = ShowGun(gun1, cp_fault);
    const bool second = ShowGun(gun2, cp_fault_1);
    // The alarm ends with its fault, also while no gun has been classified yet.
    alarm = (first || second) ? 1U : 0U;
  }
  DriveBuzzer();
}
