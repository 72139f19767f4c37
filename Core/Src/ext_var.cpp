// Definitions of the shared state. All constant-initialized: a reset restores them from the image.
#include "ext_var.h"

// Until one window has counted 11 matches, GunStep takes none of its A to D branches, so the relay
// stays open as MX_GPIO_Init left it.
constinit volatile uint8_t CURRENT_STATE = STATE_UNCLASSIFIED;
constinit volatile uint8_t CURRENT_STATE_1 = STATE_UNCLASSIFIED;

constinit volatile uint32_t adc1_dat[2] = {};
// While this is 0, adc_check returns at once; main sets it after loading the levels, so no reading
// is compared with zeroed ones.
constinit volatile uint8_t adc_init = 0;
constinit volatile uint16_t cp_val = 0;
constinit volatile uint16_t cp_val_2 = 0;

constinit volatile charger_parameters GUN1 = {};
constinit volatile charger_parameters GUN2 = {};
// State C clears it, so a vehicle falling back from C to B is stopped until Rearm sets it again.
constinit uint8_t powerONflag = 0;
constinit uint8_t powerONflag1 = 0;
constinit volatile uint8_t pwm_start_stop = 0;
constinit volatile uint8_t pwm_start_stop_1 = 0;

constinit volatile unsigned char Emergency_stop = 0;
constinit volatile unsigned char GFD_stop = 0;
constinit volatile unsigned char user1_stop = 0;
constinit volatile unsigned char user2_stop = 0;

constinit volatile uint8_t ui8fivesectimeout = 0;
constinit volatile uint8_t configmode = 0;
constinit volatile uint8_t cmdrxd = 0;
constinit uint8_t ui8onesectickcnt = 0;
constinit uint8_t ui8secondcnt = 0;

constinit uint8_t rxbuff[60] = {};
constinit volatile uint8_t rxchar = 0;
constinit char Txbuff[100] = {};
// Holds snprintf's untruncated length, which can exceed the buffer, so configuraitonmode clamps it
// to 0 to 99 before sending.
constinit int32_t TxbuffIndex = 0;
constinit uint8_t startFrame = 0;
constinit uint8_t id[15] = {};

// The zero magic value lets LoadParameters notice that Read_Params found no record and left this
// unchanged.
constinit configuration_para configparameters = {};

// RFID check bypassed, ground-fault input ignored, levels of a 12/9/6/3 V pilot, tags that match
// no presented tag (fourteen '0' and no terminator).
const configuration_para default_params = {
    .RFIDBypassEn = 1,
    .GFDBypassEn = 0,
    .STATE_A_LEVEL = 3650,
    .STATE_B_LEVEL = 3150,
    .STATE_C_LEVEL = 2710,
    .STATE_D_LEVEL = 2100,
    .gun1TagId = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'},
    .gun2TagId = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'},
    .magic_value = CONFIG_MAGIC_VALUE,
};

// With B at 7, one C reading sets B to 0 and C to 1; a reading in no window or range changes
// neither.
constinit uint8_t count_A = 0;
constinit uint8_t count_B = 0;
constinit uint8_t count_C = 0;
constinit uint8_t count_D = 0;
constinit uint8_t count_A_2 = 0;
constinit uint8_t count_B_2 = 0;
constinit uint8_t count_C_2 = 0;
constinit uint8_t count_D_2 = 0;
constinit volatile uint16_t cp_fault_readings = 0;
constinit volatile uint16_t cp_fault_readings_1 = 0;
constinit volatile uint8_t cp_fault = 0;
constinit volatile uint8_t cp_fault_1 = 0;
constinit uint8_t stop_seen = 0;
constinit uint8_t stop_seen_1 = 0;
constinit uint8_t relay_on = 0;
constinit uint8_t relay_on_1 = 0;
constinit volatile uint16_t relay_close_holdoff = 0;
constinit volatile uint16_t relay_close_holdoff_1 = 0;
// State D reloads 2001 on every pass, so the countdown runs out only after D is left.
constinit volatile uint16_t d_settle = 0;
constinit volatile uint16_t d_settle_1 = 0;

constinit volatile uint16_t Emergency_stop_count = 0;
constinit volatile uint16_t GFD_stop_count = 0;
constinit volatile uint16_t user1_stop_count = 0;
constinit volatile uint16_t user2_stop_count = 0;
constinit unsigned char adctempcnt = 0;

constinit volatile uint16_t blue_led_blink = 0;
constinit volatile uint16_t blue_led_blink_1 = 0;
constinit volatile uint16_t red_led_blink = 0;
constinit volatile uint16_t buzzer_enable_time = 0;
// Flips as each phase starts, so sound and silence alternate, for example 100 ms of each during a
// fault.
constinit volatile unsigned char buzzer_enable = 0;
constinit volatile unsigned char alarm = 0;
constinit unsigned char lclflagLED = 0;
