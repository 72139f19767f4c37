// State shared by start-up, the main loop and the interrupt handlers, with the codes they exchange.
// Anything written at one execution level and read at another is volatile, so every use reads
// memory; the configuration record is the exception (it is replaced word by word from flash).
#pragma once

#include <cstddef>
#include <cstdint>

// Control-pilot states (IEC 61851-1).
inline constexpr uint8_t STATE_A = 0;  // no vehicle
inline constexpr uint8_t STATE_B = 1;  // vehicle connected
inline constexpr uint8_t STATE_C = 2;  // vehicle requests energy
inline constexpr uint8_t STATE_D = 3;  // vehicle requests energy with ventilation
// Held by both guns until their first classification.
inline constexpr uint8_t STATE_UNCLASSIFIED = 10;

// Command characters of a configuration frame.
inline constexpr uint8_t configmodeEn = '0';
inline constexpr uint8_t GFDconf = '1';
inline constexpr uint8_t AddRFIDgun1 = '2';
inline constexpr uint8_t AddRFIDgun2 = '3';
inline constexpr uint8_t removeReadRFIDgun1 = '4';
inline constexpr uint8_t removeReadRFIDgun2 = '5';
inline constexpr uint8_t bypassRFIDen = '6';
inline constexpr uint8_t readCPcnt = '7';
inline constexpr uint8_t setcnt = '8';

// Charge record of one gun; each field is a 0/1 flag.
struct charger_parameters {
  uint8_t Authentication_done;
  uint8_t chargingStart;
  uint8_t chargingStop;
  uint8_t Type2_OCPP_Authorization_Flag;
};

// Configuration record. Its memory image is what the flash page stores, so the layout is fixed.
// Word-aligned because it is loaded from flash one 32-bit word at a time.
struct alignas(4) configuration_para {
  uint8_t RFIDBypassEn;  // exactly 1: a gun may start without an RFID tag
  uint8_t GFDBypassEn;   // exactly 1: the ground-fault input is monitored
  uint16_t STATE_A_LEVEL;
  uint16_t STATE_B_LEVEL;
  uint16_t STATE_C_LEVEL;
  uint16_t STATE_D_LEVEL;
  char gun1TagId[14];  // 12 tag characters and a NUL once enrolled
  char gun2TagId[14];
  uint16_t magic_value;  // CONFIG_MAGIC_VALUE marks a valid record
};

static_assert(sizeof(configuration_para) == 40);
static_assert(offsetof(configuration_para, RFIDBypassEn) == 0);
static_assert(offsetof(configuration_para, GFDBypassEn) == 1);
static_assert(offsetof(configuration_para, STATE_A_LEVEL) == 2);
static_assert(offsetof(configuration_para, STATE_B_LEVEL) == 4);
static_assert(offsetof(configuration_para, STATE_C_LEVEL) == 6);
static_assert(offsetof(configuration_para, STATE_D_LEVEL) == 8);
static_assert(offsetof(configuration_para, gun1TagId) == 10);
static_assert(offsetof(configuration_para, gun2TagId) == 24);
static_assert(offsetof(configuration_para, magic_value) == 38);

inline constexpr uint16_t CONFIG_MAGIC_VALUE = 0xAA66;

// Control-pilot state of each gun.
extern volatile uint8_t CURRENT_STATE;
extern volatile uint8_t CURRENT_STATE_1;

// Conversion results of both CP inputs, written by the ADC's DMA: [0] gun 1, [1] gun 2.
extern volatile uint32_t adc1_dat[2];
extern volatile uint8_t adc_init;  // classification enabled
extern volatile uint16_t cp_val;   // last readings taken for classification
extern volatile uint16_t cp_val_2;

extern volatile charger_parameters GUN1;
extern volatile charger_parameters GUN2;
extern uint8_t powerONflag;  // gun armed: it may start at its next state B
extern uint8_t powerONflag1;
extern volatile uint8_t pwm_start_stop;  // the gun's CP PWM runs
extern volatile uint8_t pwm_start_stop_1;

// Debounced stop inputs. The target's char is unsigned; spelled out so the host counts alike.
extern volatile unsigned char Emergency_stop;
extern volatile unsigned char GFD_stop;
extern volatile unsigned char user1_stop;
extern volatile unsigned char user2_stop;

// Boot window and configuration mode.
extern volatile uint8_t ui8fivesectimeout;
extern volatile uint8_t configmode;
extern volatile uint8_t cmdrxd;  // a configuration frame waits in rxbuff
extern uint8_t ui8onesectickcnt;
extern uint8_t ui8secondcnt;

// Serial link.
extern uint8_t rxbuff[60];
extern volatile uint8_t rxchar;  // written by the receive DMA
extern char Txbuff[100];
extern int32_t TxbuffIndex;
extern uint8_t startFrame;
extern uint8_t id[15];

extern configuration_para configparameters;
extern const configuration_para default_params;

// Consecutive readings in each state's window, gun 1 and gun 2.
extern uint8_t count_A;
extern uint8_t count_B;
extern uint8_t count_C;
extern uint8_t count_D;
extern uint8_t count_A_2;
extern uint8_t count_B_2;
extern uint8_t count_C_2;
extern uint8_t count_D_2;
// Readings in a row that show the pilot lost, gun 1 and gun 2: at 0 V (shorted to earth) or below
// the floor on both halves of the wave (stuck at -12 V); any other reading ends the run. They stop
// counting at their maximum.
extern volatile uint16_t cp_fault_readings;
extern volatile uint16_t cp_fault_readings_1;
// A pilot lost while the gun charged or was about to: the gun is stopped until the pilot reads A,
// or B with no stop seen since the plug-in.
extern volatile uint8_t cp_fault;
extern volatile uint8_t cp_fault_1;
// A stop (button, emergency switch, ground fault, tag) was seen since the vehicle was plugged in:
// the gun may not start again before it is unplugged, whatever else happens meanwhile.
extern uint8_t stop_seen;
extern uint8_t stop_seen_1;
// The main loop's record of each relay: closed.
extern uint8_t relay_on;
extern uint8_t relay_on_1;
// Countdowns (ms) that hold each relay open: since it last closed, so that it never closes twice
// within 3 s, and since the vehicle last asked for ventilation (D), so that only a C that has held
// for 2 s closes it again.
extern volatile uint16_t relay_close_holdoff;
extern volatile uint16_t relay_close_holdoff_1;
extern volatile uint16_t d_settle;
extern volatile uint16_t d_settle_1;

// Debounce counts of the stop inputs and the idle-sampling tick counter.
extern volatile uint16_t Emergency_stop_count;
extern volatile uint16_t GFD_stop_count;
extern volatile uint16_t user1_stop_count;
extern volatile uint16_t user2_stop_count;
extern unsigned char adctempcnt;

// Light and buzzer countdowns (ms) and phases.
extern volatile uint16_t blue_led_blink;
extern volatile uint16_t blue_led_blink_1;
extern volatile uint16_t red_led_blink;
extern volatile uint16_t buzzer_enable_time;
extern volatile unsigned char buzzer_enable;
extern volatile unsigned char alarm;
extern unsigned char lclflagLED;
