// Start-up, main loop, clock set-up and the fatal-error trap.
#include "main.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "adc.h"
#include "dma.h"
#include "ext_var.h"
#include "gpio.h"
#include "iwdg.h"
#include "tim.h"
#include "usart.h"
#include "user_flash.h"

namespace {
// Loads the configuration record, reading up to three times before the defaults are stored.
// The three waits happen whatever the outcome.
void LoadParameters(void) {
  Read_Params();
  HAL_Delay(10);
  if (configparameters.magic_value != CONFIG_MAGIC_VALUE) {
    Read_Params();
  }
  HAL_Delay(10);
  if (configparameters.magic_value != CONFIG_MAGIC_VALUE) {
    Read_Params();
  }
  HAL_Delay(10);
  if (configparameters.magic_value != CONFIG_MAGIC_VALUE) {
    // A new station. Should the defaults not store, they are used all the same: the banner and
    // the guns never wait for the flash.
    configparameters = default_params;
    Write_Params();
    HAL_Delay(10);
    Read_Params();
  }
}
}  // namespace

int main(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();  // relays open, lights and buzzer off from here on
  MX_DMA_Init();
  MX_ADC1_Init();
  MX_TIM3_Init();
  MX_USART1_UART_Init();
  MX_IWDG_Init();  // the watchdog runs from here on
  MX_TIM6_Init();  // the boot window opens
  MX_TIM7_Init();

  LoadParameters();

  HAL_TIM_Base_Start_IT(&htim3);
  HAL_UART_Receive_DMA(&huart1, const_cast<uint8_t*>(&rxchar), 1);
  HAL_ADC_Start_DMA(&hadc1, const_cast<uint32_t*>(adc1_dat), 2);

  adc_init = 1;
  powerONflag = 1;
  powerONflag1 = 1;

  TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "device ON\r\n");
  HAL_UART_Transmit(&huart1, reinterpret_cast<const uint8_t*>(Txbuff),
                    static_cast<uint16_t>(TxbuffIndex), 0xFFFF);

  // Until the boot window closes the guns stay idle; a configuration frame received within it
  // keeps the station in configuration mode until the next reset.
  while (true) {
    HAL_IWDG_Refresh(&hiwdg);
    if (ui8fivesectimeout == 1U) {
      AC_TYPE2();
      AC_TYPE2_1();
    } else if (configmode == 1U) {
      configuraitonmode();
    }
  }
}

// 48 MHz from the 12 MHz crystal: PLL x8 / 2. LSI on for the watchdog.
void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct{};
  RCC_ClkInitTypeDef RCC_ClkInitStruct{};

  if (HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) {
    Error_Handler();
  }

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.LSIState = RCC_LSI_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = RCC_PLLM_DIV1;
  RCC_OscInitStruct.PLL.PLLN = 8;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;
  RCC_OscInitStruct.PLL.PLLR = RCC_PLLR_DIV2;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }
  // The crystal runs: from now on its failure raises the NMI, which makes the station safe,
  // instead of stopping the clock with the relays as they are.
  HAL_RCC_EnableCSS();

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1) != HAL_OK) {
    Error_Handler();
  }
}

namespace {

// What one gun's controller works on. Gun 1 alone drops its authorization when charging begins.
struct GunBinding {
  volatile uint8_t* cp_state;
  volatile charger_parameters* record;
  uint8_t* armed;
  volatile unsigned char* stop_button;
  volatile uint8_t* pwm_running;
  void (*start)(void);
  void (*stop)(void);
  void (*open_relay)(void);
  void (*close_relay)(void);
  volatile uint16_t* fault_readings;
  volatile uint8_t* pilot_fault;
  uint8_t* stop_seen;
  uint8_t* relay_on;
  volatile uint16_t* close_holdoff;
  volatile uint16_t* d_settle;
  bool drops_authorization_in_c;
};

constinit const GunBinding kGun1 = {
    .cp_state = &CURRENT_STATE,
    .record = &GUN1,
    .armed = &powerONflag,
    .stop_button = &user1_stop,
    .pwm_running = &pwm_start_stop,
    .start = start_pwm,
    .stop = stop_pwm,
    .open_relay = [] { GUN1RELAY_OFF; },
    .close_relay = [] { GUN1RELAY_ON; },
    .fault_readings = &cp_fault_readings,
    .pilot_fault = &cp_fault,
    .stop_seen = &stop_seen,
    .relay_on = &relay_on,
    .close_holdoff = &relay_close_holdoff,
    .d_settle = &d_settle,
    .drops_authorization_in_c = true,
};

constinit const GunBinding kGun2 = {
    .cp_state = &CURRENT_STATE_1,
    .record = &GUN2,
    .armed = &powerONflag1,
    .stop_button = &user2_stop,
    .pwm_running = &pwm_start_stop_1,
    .start = start_pwm_1,
    .stop = stop_pwm_1,
    .open_relay = [] { GUN2RELAY_OFF; },
    .close_relay = [] { GUN2RELAY_ON; },
    .fault_readings = &cp_fault_readings_1,
    .pilot_fault = &cp_fault_1,
    .stop_seen = &stop_seen_1,
    .relay_on = &relay_on_1,
    .close_holdoff = &relay_close_holdoff_1,
    .d_settle = &d_settle_1,
    .drops_authorization_in_c = false,
};

// Readings in a row that end a charge as a lost pilot: two per pilot period, so about 0.5 s.
constexpr uint16_t kPilotFaultReadings = 1000;
// Ticks (ms) from a closing before the relay may close again. One more than the 3 s wanted: the
// countdown's first tick may come at once. Every closing burns the contacts a little; a vehicle
// whose pilot flickers must not make the relay chatter.
constexpr uint16_t kRelayCloseSpacingTicks = 3001;
// Ticks (ms) that C must hold after the vehicle last asked for ventilation (D) before the relay
// closes again; passing through B ends the wait. With the closing spacing it keeps every closing
// within 3 s of a steady request, as after B.
constexpr uint16_t kDSettleTicks = 2001;

// As after an unplug: armed, no authorization, no charge, no pilot fault, no stop seen.
void Rearm(const GunBinding& gun) {
  volatile charger_parameters& rec = *gun.record;
  *gun.armed = 1;
  rec.chargingStop = 0;
  rec.chargingStart = 0;
  rec.Authentication_done = 0;
  *gun.pilot_fault = 0;
  *gun.stop_seen = 0;
}

void OpenRelay(const GunBinding& gun) {
  gun.open_relay();
  *gun.relay_on = 0;
}

// A closed relay is driven closed again; an open one closes only once both countdowns have run
// out, and a closing starts the spacing countdown.
void CloseRelay(const GunBinding& gun) {
  if (*gun.relay_on == 1U) {
    gun.close_relay();
    return;
  }
  if (*gun.close_holdoff != 0U || *gun.d_settle != 0U) {
    return;
  }
  gun.close_relay();
  *gun.relay_on = 1;
  *gun.close_holdoff = kRelayCloseSpacingTicks;
}

// One controller step. Flags are re-read at each use (interrupts change them); the CP state is
// read once so that one step acts on one state.
void GunStep(const GunBinding& gun) {
  volatile charger_parameters& rec = *gun.record;
  const uint8_t state = *gun.cp_state;
  switch (state) {
    case STATE_A:
      OpenRelay(gun);
      if (rec.chargingStart == 1U) {
        gun.stop();
      }
      Rearm(gun);
      *gun.d_settle = 0;
      break;
    case STATE_B:
      *gun.d_settle = 0;
      if (*gun.pilot_fault != 0U) {
        // The pilot reads B again after a fault: a fresh plug-in, unless a stop was seen, which
        // holds until the vehicle is unplugged.
        if (*gun.stop_seen == 0U) {
          Rearm(gun);
        } else {
          *gun.pilot_fault = 0;
        }
      }
      if (Emergency_stop != 0U || GFD_stop != 0U || *gun.armed != 1U || rec.chargingStop != 0U ||
          *gun.stop_button != 0U) {
        gun.stop();
        rec.chargingStop = 1;
      } else if (rec.Authentication_done == 1U || configparameters.RFIDBypassEn == 1U) {
        if (*gun.pwm_running != 1U) {
          gun.start();
          rec.chargingStart = 1;
        }
      } else if (rec.chargingStart == 0U) {
        // Waiting for a tag: an authorization arriving later starts the pilot on a later pass.
        gun.stop();
      } else {
        // Authorization withdrawn after the pilot had started.
        gun.stop();
        rec.chargingStop = 1;
      }
      OpenRelay(gun);
      break;
    case STATE_C:
      *gun.armed = 0;
      if (gun.drops_authorization_in_c) {
        rec.Authentication_done = 0;
      }
      if (Emergency_stop == 0U && GFD_stop == 0U && rec.chargingStop == 0U &&
          rec.chargingStart == 1U && *gun.stop_button == 0U) {
        if (*gun.fault_readings >= kPilotFaultReadings) {
          *gun.pilot_fault = 1;  // the stop block opens the relay, the period handler the wave
        } else {
          CloseRelay(gun);
        }
      }
      break;
    case STATE_D:
      // No ventilation here, so no energy while the vehicle asks for it; the pilot stays on and
      // a C that holds closes the relay again.
      OpenRelay(gun);
      *gun.d_settle = kDSettleTicks;
      break;
    default:
      break;  // unclassified: only the stop block below acts
  }
  const bool stopped =
      Emergency_stop == 1U || rec.chargingStop == 1U || GFD_stop == 1U || *gun.stop_button == 1U;
  if (stopped && state != STATE_A) {
    *gun.stop_seen = 1;
  }
  if (stopped || *gun.pilot_fault == 1U) {
    OpenRelay(gun);
    *gun.armed = 0;
    rec.chargingStart = 0;
  }
}

// Readings below this are the low half of the square wave (or no signal) and are not classified.
constexpr int32_t kReadingFloor = 1000;
// A pilot shorted to earth reads 0 V on both halves: 1650 counts. The band, 0 V +/- 1.5 V, stays
// clear of the lowest level a vehicle in D may give (2.62 V, 2087 counts).
constexpr int32_t kShortedLowest = 1400;
constexpr int32_t kShortedHighest = 1900;
// The charging standard's ranges of the high level of A to D, widened by what an uncalibrated
// converter may add: up to 16 counts of offset and 1 % of gain either way, and one count of its
// own rounding. On this board's front end (1650 counts at 0 V, 1/6 count per mV) a level inside
// a state's range then reads inside that state's counts on every such chip; ranges rounded
// inwards left a D at 3.175 V on a chip reading 11 counts high, or an unplug at 11.42 V on one
// reading 13 low, in no range, and the relay stayed closed as if the vehicle were still in C.
// The widened ranges stay far apart (200 counts and more) and clear of a lost pilot's band. The
// windows are narrower: a reading in no window counts for the state whose range holds it.
struct CountRange {
  int32_t lowest, highest;
};
constexpr int32_t kZeroVoltSixths = 1650 * 6;  // 0 V's counts in sixths: one count is 6 mV
constexpr int32_t kOffsetTolerance = 16;
constexpr int32_t kGainTolerancePermille = 10;
constexpr int32_t kRoundingTolerance = 1;
constexpr CountRange ReadableCounts(int32_t lowest_mv, int32_t highest_mv) {
  constexpr int32_t kScale = 6 * 1000;
  const int32_t low = (kZeroVoltSixths + lowest_mv) * (1000 - kGainTolerancePermille);
  const int32_t high = (kZeroVoltSixths + highest_mv) * (1000 + kGainTolerancePermille);
  return {low / kScale - kOffsetTolerance - kRoundingTolerance,
          (high + kScale - 1) / kScale + kOffsetTolerance + kRoundingTolerance};
}
constexpr CountRange kStandardRanges[4] = {ReadableCounts(11400, 12600), ReadableCounts(8360, 9560),
                                           ReadableCounts(5480, 6490), ReadableCounts(2620, 3250)};
static_assert(kStandardRanges[3].lowest > kShortedHighest, "D must not read as a lost pilot");
static_assert(kStandardRanges[3].highest < kStandardRanges[2].lowest &&
                  kStandardRanges[2].highest < kStandardRanges[1].lowest &&
                  kStandardRanges[1].highest < kStandardRanges[0].lowest,
              "the widened ranges must not overlap");

// More matches than this in a row adopt a state.
constexpr uint8_t kMatchesNeeded = 10;

struct Margins {
  int32_t a, b, c, d;
};

// What one gun's classification works on.
struct GunDetection {
  Margins margins;
  uint8_t* counts[4];  // consecutive matches of each window, in the order A, B, C, D
  volatile uint8_t* state;
  volatile uint16_t* fault_readings;
};
constinit const GunDetection kGun1Detection = {{100, 100, 100, 80},
                                               {&count_A, &count_B, &count_C, &count_D},
                                               &CURRENT_STATE,
                                               &cp_fault_readings};
constinit const GunDetection kGun2Detection = {{100, 80, 80, 80},
                                               {&count_A_2, &count_B_2, &count_C_2, &count_D_2},
                                               &CURRENT_STATE_1,
                                               &cp_fault_readings_1};

bool InWindow(int32_t reading, uint16_t level, int32_t margin) {
  const int32_t centre = level;
  return reading >= centre - margin && reading <= centre + margin;
}

// A reading of a lost pilot continues the run of them; any other ends it. The low half of a
// healthy wave reads below the floor too, but the high half between two such readings ends the
// run, so only a pilot at 0 V or at -12 V throughout reaches a fault.
void CountFaultReading(bool lost, volatile uint16_t& run) {
  if (!lost) {
    run = 0;
  } else if (run != UINT16_MAX) {
    run = static_cast<uint16_t>(run + 1U);
  }
}

// Counts one reading towards the first window (A, B, C, D) that holds it, or else towards the
// state whose standard range holds it; a reading below the floor or in neither leaves every
// counter and the state as they are.
void Classify(uint16_t reading, const GunDetection& gun) {
  const Margins& margins = gun.margins;
  const int32_t r = reading;
  if (r < kReadingFloor) {
    CountFaultReading(true, *gun.fault_readings);
    return;
  }
  int window = -1;
  if (InWindow(r, configparameters.STATE_A_LEVEL, margins.a)) {
    window = STATE_A;
  } else if (InWindow(r, configparameters.STATE_B_LEVEL, margins.b)) {
    window = STATE_B;
  } else if (InWindow(r, configparameters.STATE_C_LEVEL, margins.c)) {
    window = STATE_C;
  } else if (InWindow(r, configparameters.STATE_D_LEVEL, margins.d)) {
    window = STATE_D;
  }
  for (int state = 0; window < 0 && state < 4; ++state) {
    if (r >= kStandardRanges[state].lowest && r <= kStandardRanges[state].highest) {
      window = state;
    }
  }
  CountFaultReading(window < 0 && r >= kShortedLowest && r <= kShortedHighest, *gun.fault_readings);
  if (window < 0) {
    return;
  }
  for (int other = 0; other < 4; ++other) {
    if (other != window) {
      *gun.counts[other] = 0;
    }
  }
  uint8_t& count = *gun.counts[window];
  ++count;
  if (count > kMatchesNeeded) {
    *gun.state = static_cast<uint8_t>(window);
    count = 0;
  }
}

}  // namespace

// Gun 1's charge controller: one non-blocking step per main-loop pass.
void AC_TYPE2(void) {
  GunStep(kGun1);
}

// Gun 2's charge controller: one non-blocking step per main-loop pass.
void AC_TYPE2_1(void) {
  GunStep(kGun2);
}

// CP sampling step: starts the next conversion and classifies the previous one into states. It
// never waits for the conversion it starts; the next step reads it.
void adc_check(void) {
  if (adc_init == 0U) {
    return;
  }
  HAL_ADC_Start_DMA(&hadc1, const_cast<uint32_t*>(adc1_dat), 2);  // refused while converting
  cp_val = static_cast<uint16_t>(adc1_dat[0] & 0xFFFFU);
  cp_val_2 = static_cast<uint16_t>(adc1_dat[1] & 0xFFFFU);
  Classify(cp_val, kGun1Detection);
  Classify(cp_val_2, kGun2Detection);
}

namespace {
constexpr size_t kTagFieldSize = sizeof(configuration_para::gun1TagId);
constexpr size_t kEnrolledTagLength = 12;  // frame positions 2 to 13, wherever the '#' lies
constexpr size_t kLevelPosition = 3;

void Respond(const char* text) {
  TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "%s", text);
}

void RespondInvalid(void) {
  Respond("Invalid command\r\n");
}

// Position 13 of the field keeps its value.
void EnrolTag(char (&field)[kTagFieldSize], const uint8_t* frame) {
  std::memcpy(field, &frame[2], kEnrolledTagLength);
  field[kEnrolledTagLength] = '\0';
}

// A level is whole decimal text in the converter's range, white space and one sign allowed before
// it and nothing but the frame's '#' after it; a mistyped level must not be stored as another
// number.
bool LevelArgument(const uint8_t* text, uint16_t& level) {
  constexpr uint32_t kHighestLevel = 4095;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  const bool negative = *text == '-';
  if (negative || *text == '+') {
    ++text;
  }
  const uint8_t* const digits = text;
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10U + static_cast<uint32_t>(*text - '0');
    if (value > kHighestLevel) {
      return false;
    }
  }
  if (text == digits || *text != '#' || (negative && value != 0U)) {
    return false;
  }
  level = static_cast<uint16_t>(value);
  return true;
}

void SetLevel(uint8_t subcode, const uint8_t* text) {
  uint16_t level = 0;
  if (subcode < '1' || subcode > '4' || !LevelArgument(text, level)) {
    RespondInvalid();
    return;
  }
  switch (subcode) {
    case '1':
      configparameters.STATE_A_LEVEL = level;
      Respond("Stage A count updated\r\n");
      break;
    case '2':
      configparameters.STATE_B_LEVEL = level;
      Respond("Stage B count updated\r\n");
      break;
    case '3':
      configparameters.STATE_C_LEVEL = level;
      Respond("Stage C count updated\r\n");
      break;
    default:
      configparameters.STATE_D_LEVEL = level;
      Respond("Stage D count updated\r\n");
      break;
  }
}

// Carries out one frame's command on the live record and formats its answer into Txbuff. Tags
// print with at most their 14 bytes: a field need not hold a NUL.
void RunCommand(const uint8_t* frame) {
  const uint8_t command = frame[1];
  const uint8_t subcode = frame[2];
  switch (command) {
    case configmodeEn:
      Respond("config mode enabled\r\n");
      break;
    case GFDconf:
      if (subcode == '1') {
        configparameters.GFDBypassEn = 1;
        Respond("GFD detection enabled\r\n");
      } else if (subcode == '2') {
        configparameters.GFDBypassEn = 0;
        Respond("GFD detection disabled\r\n");
      } else {
        RespondInvalid();
      }
      break;
    case AddRFIDgun1:
      EnrolTag(configparameters.gun1TagId, frame);
      TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "Added RFID GUN1: %.14s \r\n",
                                  configparameters.gun1TagId);
      break;
    case AddRFIDgun2:
      EnrolTag(configparameters.gun2TagId, frame);
      TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "Added RFID GUN2: %.14s \r\n",
                                  configparameters.gun2TagId);
      break;
    case removeReadRFIDgun1:
      if (subcode == '1') {
        std::memset(configparameters.gun1TagId, 0, kTagFieldSize);
        TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "Removed RFID GUN1: %.14s \r\n",
                                    configparameters.gun1TagId);
      } else if (subcode == '2') {
        Read_Params();
        TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "RFID GUN1: %.14s \r\n",
                                    configparameters.gun1TagId);
      } else {
        RespondInvalid();
      }
      break;
    case removeReadRFIDgun2:
      if (subcode == '1') {
        std::memset(configparameters.gun2TagId, 0, kTagFieldSize);
        TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "Removed RFID GUN2: %.14s \r\n",
                                    configparameters.gun2TagId);
      } else if (subcode == '2') {
        Read_Params();
        TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "RFID GUN2: %.14s \r\n",
                                    configparameters.gun2TagId);
      } else {
        RespondInvalid();
      }
      break;
    case bypassRFIDen:
      if (subcode == '1') {
        configparameters.RFIDBypassEn = 1;
        Respond("RFID detection disabled\r\n");
      } else if (subcode == '2') {
        configparameters.RFIDBypassEn = 0;
        Respond("RFID detection enabled\r\n");
      } else {
        RespondInvalid();
      }
      break;
    case readCPcnt:
      if (subcode == '1') {
        // Each reading is taken once: the sampling interrupts keep writing them.
        const uint16_t temp_cp_val = cp_val;
        const uint16_t temp_val_1 = cp_val_2;
        TxbuffIndex =
            std::snprintf(Txbuff, sizeof(Txbuff), "gun1 Cp count: %d , gun2 cp count: %d ",
                          static_cast<int>(temp_cp_val), static_cast<int>(temp_val_1));
      } else if (subcode == '2') {
        TxbuffIndex =
            std::snprintf(Txbuff, sizeof(Txbuff), "Stages A: %d,B : %d ,C : %d ,D : %d \r\n",
                          static_cast<int>(configparameters.STATE_A_LEVEL),
                          static_cast<int>(configparameters.STATE_B_LEVEL),
                          static_cast<int>(configparameters.STATE_C_LEVEL),
                          static_cast<int>(configparameters.STATE_D_LEVEL));
      } else {
        RespondInvalid();
      }
      break;
    case setcnt:
      SetLevel(subcode, &frame[kLevelPosition]);
      break;
    default:
      RespondInvalid();
      break;
  }
}
}  // namespace

// Configuration-command processor: carries out a received frame, stores the record if it changed
// and answers.
void configuraitonmode(void) {
  std::memset(Txbuff, 0, sizeof(Txbuff));
  if (cmdrxd != 1U) {
    return;
  }
  // The frame is copied so that rxbuff can be handed back at once: a frame completed while this
  // one is answered and stored then waits for the next call instead of being lost or mixing into
  // this command. Volatile reads keep the copy between seeing the flag and clearing it. The copy
  // ends in a NUL (rxbuff's bytes past a frame are data of earlier frames), so reading a level
  // cannot leave it.
  const volatile uint8_t* const received = rxbuff;
  uint8_t frame[sizeof(rxbuff) + 1];
  for (size_t i = 0; i < sizeof(rxbuff); ++i) {
    frame[i] = received[i];
  }
  frame[sizeof(rxbuff)] = 0;
  cmdrxd = 0;

  TxbuffIndex = 0;
  const configuration_para before = configparameters;
  RunCommand(frame);
  // Only a command that changed the record stores it, and it is stored before the answer goes
  // out: no success is told for a change that is lost at the next start-up, and a terminal that
  // waits for the answer never sends into the flash write, when the core stalls and received
  // bytes overwrite each other. A change that could not be stored is undone, so that it is not in
  // force until the next restart and no later frame stores it in its own name.
  if (std::memcmp(&before, &configparameters, sizeof(before)) != 0 && Write_Params() == 0U) {
    configparameters = before;
    Respond("Flash write failed: not saved\r\n");
  }
  const auto length =
      static_cast<uint16_t>(std::clamp<int32_t>(TxbuffIndex, 0, sizeof(Txbuff) - 1));
  HAL_UART_Transmit(&huart1, reinterpret_cast<const uint8_t*>(Txbuff), length, 0xFFFF);
}

// Interrupts off, then spin: the watchdog, once started, resets the chip; before that the chip
// stays stopped.
extern "C" void Error_Handler(void) {
  __disable_irq();
  while (true) {
    __NOP();
  }
}
