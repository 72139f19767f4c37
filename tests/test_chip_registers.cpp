// The chip's register-level driver, run on the host against register blocks in memory: the
// firmware's set-up leaves every unit with the register values that give the stated timing, and
// the driver operations keep the promises of the driver API (status codes, waits with time-outs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adc.h"
#include "chip_test.h"
#include "dma.h"
// The firmware's buzzer request is a global named `alarm`, as is a C library function.
#define alarm evse_alarm
#include "ext_var.h"
#undef alarm
#include "gpio.h"
#include "iwdg.h"
#include "main.h"
#include "stm32g0xx_it.h"
#include "tim.h"
#include "usart.h"
#include "user_flash.h"

// The serial receiver's state (its header cannot be included next to the C library's: one of its
// names is also a C library function's).
extern volatile uint8_t rxchar;
extern uint8_t startFrame;

namespace {

constexpr double kHseHz = 12e6;
constexpr double kLsiHz = 32e3;

void StartUp() {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_ADC1_Init();
  MX_TIM3_Init();
  MX_USART1_UART_Init();
  MX_IWDG_Init();
  MX_TIM6_Init();
  MX_TIM7_Init();
}

uint32_t Field(uint32_t reg, uint32_t shift, uint32_t width) {
  return (reg >> shift) & ((1U << width) - 1U);
}

// Two bits per pin: `value` for the pins of `pins`, the rest as in `others`.
uint32_t PerPin(uint32_t pins, uint32_t value, uint32_t others) {
  for (uint32_t pin = 0; pin < 16U; ++pin) {
    if ((pins & (1U << pin)) != 0U) {
      others = (others & ~(3U << (2U * pin))) | (value << (2U * pin));
    }
  }
  return others;
}

class ChipRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    chip_test::PowerOnReset();
    chip_test::SetWaitStep(
        [](void* hardware) { static_cast<chip_test::Hardware*>(hardware)->Step(); }, &hardware_);
  }
  void TearDown() override { chip_test::SetWaitStep(nullptr, nullptr); }

  chip_test::Hardware hardware_;
};

struct Expected {
  const char* what;
  const volatile uint32_t* reg;
  uint32_t mask;
  uint32_t value;
};

void ExpectRegisters(const std::vector<Expected>& table) {
  for (const Expected& e : table) {
    EXPECT_EQ(*e.reg & e.mask, e.value) << e.what;
  }
}

TEST_F(ChipRegisters, StartUpLeavesEveryUnitSetUp) {
  StartUp();
  ExpectRegisters({
      // Clock tree: HSE 12 MHz x 8 / 1 / 2 = 48 MHz from the PLL's R output, dividers 1.
      {"HSE on, not bypassed; PLL on", &RCC->CR, (1U << 16) | (1U << 18) | (1U << 24),
       (1U << 16) | (1U << 24)},
      {"PLL: HSE, M 1, N 8, P 2, R 2, R output on", &RCC->PLLCFGR, 0xFFFFFFFFU, 0x30020803U},
      {"SYSCLK from PLL, AHB and APB /1", &RCC->CFGR, 0x7F07U, 0x0002U},
      {"LSI on", &RCC->CSR, 1U, 1U},
      {"voltage range 1", &PWR->CR1, 0x3U << 9, 1U << 9},
      {"flash: 1 wait state, prefetch on", &FLASH->ACR, 0x107U, 0x101U},
      // Clock gates.
      {"ports A, B, C, D, F", &RCC->IOPENR, 0x3FU, 0x2FU},
      {"DMA1", &RCC->AHBENR, 1U, 1U},
      {"TIM3, TIM6, TIM7, PWR", &RCC->APBENR1, 0xFFFFFFFFU,
       (1U << 1) | (1U << 4) | (1U << 5) | (1U << 28)},
      {"SYSCFG, USART1, ADC", &RCC->APBENR2, 0xFFFFFFFFU, 1U | (1U << 14) | (1U << 20)},
      {"USART1 clocked by PCLK", &RCC->CCIPR, 0x3U, 0U},
      // Tick: 48 000 clocks of the core clock, priority 3.
      {"SysTick reload", &SysTick->LOAD, 0xFFFFFFU, 47999U},
      {"SysTick on, interrupt, core clock", &SysTick->CTRL, 0x7U, 0x7U},
      {"SysTick priority 3", &SCB->SHPR[1], 0xFFU << 24, 0xC0U << 24},
      // Device interrupts at priority 0: RCC 4, DMA 9 and 10, ADC 12, TIM3/6/7 16-18, USART1 27.
      {"RCC priority", &NVIC->IPR[1], 0xFFU, 0U},
      {"DMA priorities", &NVIC->IPR[2], 0xFFFF00U, 0U},
      {"ADC priority", &NVIC->IPR[3], 0xFFU, 0U},
      {"TIM3, TIM6, TIM7 priorities", &NVIC->IPR[4], 0xFFFFFFU, 0U},
      {"USART1 priority", &NVIC->IPR[6], 0xFFU << 24, 0U},
      {"other priorities untouched", &NVIC->IPR[5], 0xFFFFFFFFU, 0xFFFFFFFFU},
      {"TIM7 interrupt enabled last", &NVIC->ISER, 0xFFFFFFFFU, 1U << TIM7_IRQn},
      // Pins.
      {"PA0/PA1 analog, PA6/PA7/PA9/PA10 alternate, PA15 input", &GPIOA->MODER, 0xFFFFFFFFU,
       PerPin(0x8000U, 0U, PerPin(0x06C0U, 2U, PerPin(0x0003U, 3U, 0xEBFFFFFFU)))},
      {"PA6/PA7 pulled up, the rest without pull", &GPIOA->PUPDR, 0xC000FFFFU,
       PerPin(0x00C0U, 1U, 0U)},
      {"PA6/PA7 and PA9/PA10 at low speed", &GPIOA->OSPEEDR, 0x003CF000U, PerPin(0x06C0U, 1U, 0U)},
      {"PA6/PA7 on AF1 (TIM3)", &GPIOA->AFR[0], 0xFF000000U, 0x11000000U},
      {"PA9/PA10 on AF1 (USART1)", &GPIOA->AFR[1], 0x00000FF0U, 0x00000110U},
      {"PB0, PB1, PB3-PB9 outputs; PB2 as reset leaves it", &GPIOB->MODER, 0xFFFFFFFFU,
       PerPin(0x03FBU, 1U, 0xFFFFFFFFU)},
      {"outputs push-pull", &GPIOB->OTYPER, 0xFFFFU, 0U},
      {"outputs at low speed", &GPIOB->OSPEEDR, 0xFFFFFFFFU, PerPin(0x03FBU, 1U, 0U)},
      {"relays written high (open)", &GPIOB->BSRR, 0xFFFFFFFFU, 0x0003U},
      {"buzzer and lights written low", &GPIOB->BRR, 0xFFFFU, 0x03F8U},
      {"PC13 input", &GPIOC->MODER, 0x3U << 26, 0U},
      {"PD0, PD1, PD3 inputs", &GPIOD->MODER, 0xFFFFFFFFU, PerPin(0x000BU, 0U, 0xFFFFFFFFU)},
      {"no input pulled", &GPIOD->PUPDR, 0xFFFFFFFFU, 0U},
      // TIM3: 470 + 1 prescaler, period 100 + 1, PWM mode 1 with preload on channels 1 and 2.
      {"TIM3 PSC", &TIM3->PSC, 0xFFFFU, 470U},
      {"TIM3 ARR", &TIM3->ARR, 0xFFFFU, 100U},
      {"TIM3 up-counting, no period preload, stopped", &TIM3->CR1, 0x3FFU, 0U},
      {"TIM3 PWM mode 1, compare preload, both channels", &TIM3->CCMR1, 0x0101FFFFU, 0x6868U},
      {"TIM3 CCR1", &TIM3->CCR1, 0xFFFFU, 50U},
      {"TIM3 CCR2", &TIM3->CCR2, 0xFFFFU, 50U},
      {"TIM3 outputs off, active high", &TIM3->CCER, 0xFFFFU, 0U},
      {"TIM3 internal clock", &TIM3->SMCR, 0x1C0FFU, 0U},
      {"TIM3 update event generated", &TIM3->EGR, 1U, 1U},
      // TIM6: 4800 + 1, 1000 + 1, period preload; started with its update interrupt.
      {"TIM6 PSC", &TIM6->PSC, 0xFFFFU, 4800U},
      {"TIM6 ARR", &TIM6->ARR, 0xFFFFU, 1000U},
      {"TIM6 period preload, running", &TIM6->CR1, 0x8FU, 0x81U},
      {"TIM6 update interrupt", &TIM6->DIER, 1U, 1U},
      {"TIM6 update event generated", &TIM6->EGR, 1U, 1U},
      // TIM7: 96 + 1, 100 + 1, not started.
      {"TIM7 PSC", &TIM7->PSC, 0xFFFFU, 96U},
      {"TIM7 ARR", &TIM7->ARR, 0xFFFFU, 100U},
      {"TIM7 stopped, no preload", &TIM7->CR1, 0x8FU, 0U},
      {"TIM7 trigger output reset", &TIM7->CR2, 0x70U, 0U},
      // ADC: PCLK / 2, 12 bits right-aligned, ranks, overwrite on overrun, 39.5 clocks both.
      {"ADC clock PCLK/2", &ADC1->CFGR2, 0xE0000000U, 0x40000000U},
      {"ADC ranked sequence, overwrite, software start", &ADC1->CFGR1, 0x0023FFFFU, 0x00201000U},
      {"ADC sampling 39.5 both, channel 1 on the second", &ADC1->SMPR, 0x0007FF77U, 0x255U},
      {"ADC rank 1 channel 0, rank 2 channel 1, end", &ADC1->CHSELR, 0xFFFFFFFFU, 0xFFFFFF10U},
      {"ADC regulator on", &ADC1->CR, (1U << 28) | 1U, 1U << 28},
      // DMA: channel 1 serial out, 2 converter, 3 serial in (circular), all low priority.
      {"DMA ch1: memory to peripheral, bytes, memory increment", &DMA1_Channel1->CCR, 0x7FFFU,
       0x0090U},
      {"DMA ch2: peripheral to memory, words, memory increment", &DMA1_Channel2->CCR, 0x7FFFU,
       0x0A80U},
      {"DMA ch3: peripheral to memory, bytes, circular", &DMA1_Channel3->CCR, 0x7FFFU, 0x00A0U},
      {"DMAMUX ch0: USART1_TX", &chip_test_registers.dmamux1_channel[0].CCR, 0x3FU, 51U},
      {"DMAMUX ch1: ADC1", &chip_test_registers.dmamux1_channel[1].CCR, 0x3FU, 5U},
      {"DMAMUX ch2: USART1_RX", &chip_test_registers.dmamux1_channel[2].CCR, 0x3FU, 50U},
      // USART1: 9600 baud 8N1 from 48 MHz, by 16, no FIFO.
      {"USART1 BRR", &USART1->BRR, 0xFFFFU, 5000U},
      {"USART1 8 bits, no parity, by 16, TX and RX, on, no FIFO", &USART1->CR1, 0x3000FFFFU,
       0x000DU},
      {"USART1 one stop bit", &USART1->CR2, 0x3000U, 0U},
      {"USART1 prescaler 1", &USART1->PRESC, 0xFU, 0U},
      // Watchdog: LSI / 4, reload 4095, no window.
      {"IWDG prescaler /4", &IWDG->PR, 0x7U, 0U},
      {"IWDG reload", &IWDG->RLR, 0xFFFU, 4095U},
      {"IWDG window off", &IWDG->WINR, 0xFFFU, 4095U},
      {"IWDG counter reloaded", &IWDG->KR, 0xFFFFU, 0xAAAAU},
  });
  EXPECT_EQ(SystemCoreClock, 48000000U);
}

// The figures the rest of the firmware relies on, worked out from the registers alone.
TEST_F(ChipRegisters, SettingsGiveTheStatedTiming) {
  StartUp();
  const uint32_t pll = RCC->PLLCFGR;
  const double sysclk =
      kHseHz * Field(pll, 8, 7) / (Field(pll, 4, 3) + 1) / (Field(pll, 29, 3) + 1);
  ASSERT_DOUBLE_EQ(sysclk, 48e6);
  auto update_hz = [sysclk](const TIM_TypeDef* tim) {
    return sysclk / (tim->PSC + 1U) / (tim->ARR + 1U);
  };
  EXPECT_NEAR(update_hz(TIM3), 1009.02, 0.01);
  EXPECT_NEAR(1e6 * TIM3->CCR1 * (TIM3->PSC + 1U) / sysclk, 490.63, 0.01);  // high time, us
  EXPECT_NEAR(1e3 / update_hz(TIM6), 100.121, 0.001);                       // ms
  EXPECT_NEAR(1e6 / update_hz(TIM7), 204.10, 0.01);                         // us
  EXPECT_DOUBLE_EQ(sysclk / USART1->BRR, 9600.0);
  EXPECT_DOUBLE_EQ(sysclk / (SysTick->LOAD + 1U), 1000.0);
  EXPECT_DOUBLE_EQ(4.0 * (1U << IWDG->PR) * (IWDG->RLR + 1U) / kLsiHz, 0.512);
  // One conversion: 39.5 sampling + 12.5 conversion clocks at PCLK / 2.
  EXPECT_NEAR(1e6 * (39.5 + 12.5) / (sysclk / 2.0), 2.17, 0.01);
}

// A clock that never starts ends in the fatal-error trap after the crystal's time-out, before
// the watchdog runs; one the watchdog does not take ends there too, with the watchdog started.
TEST_F(ChipRegisters, FailedClockOrWatchdogEndsInTheErrorTrap) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  hardware_.crystal_works = false;
  const uint32_t start = HAL_GetTick();
  EXPECT_THROW(SystemClock_Config(), chip_test::Halted);
  EXPECT_GT(HAL_GetTick() - start, HSE_STARTUP_TIMEOUT);
  EXPECT_EQ(RCC->CFGR & 0x7U, 0U) << "still on the reset clock";

  chip_test::PowerOnReset();
  ASSERT_EQ(HAL_Init(), HAL_OK);
  hardware_.watchdog_takes_settings = false;
  IWDG->SR = 0x3U;  // prescaler and reload updates pending
  IWDG_HandleTypeDef handle{IWDG, {IWDG_PRESCALER_4, 4095, IWDG_WINDOW_DISABLE}};
  EXPECT_EQ(HAL_IWDG_Init(&handle), HAL_TIMEOUT);
  EXPECT_THROW(MX_IWDG_Init(), chip_test::Halted);
}

// The clock security system is switched on once the crystal runs. Its NMI clears CSSF (which
// would hold the NMI pending for ever), opens the relays, stops both square waves and ends in the
// error trap; an NMI without CSSF (the flash's error correction) leaves all of it alone.
TEST_F(ChipRegisters, ClockSecurityIsOnAndItsNmiMakesTheStationSafe) {
  constexpr uint32_t kCssOn = 1U << 19;
  constexpr uint32_t kCssFlag = 1U << 8;
  StartUp();
  EXPECT_NE(RCC->CR & kCssOn, 0U);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_1), HAL_OK);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_2), HAL_OK);
  GPIOB->BSRR = 0;
  FLASH->ECCR = FLASH_ECCR_ECCD | ((FLASH_USER_START_ADDR - FLASH_BASE) / 8U);
  NMI_Handler();  // returns: the record's reader skips that copy
  EXPECT_EQ(TIM3->CCER & 0x11U, 0x11U);
  EXPECT_EQ(GPIOB->BSRR, 0U);
  EXPECT_EQ(RCC->CICR, 0U);

  RCC->CIFR = kCssFlag;
  EXPECT_THROW(NMI_Handler(), chip_test::Halted);
  EXPECT_EQ(RCC->CICR, kCssFlag) << "CSSF cleared";
  EXPECT_EQ(GPIOB->BSRR, RELAY_GUN2_Pin) << "the last relay written high (open)";
  EXPECT_EQ(TIM3->CCER & 0x11U, 0U) << "both square waves stopped";
  EXPECT_EQ(TIM3->CR1 & 1U, 0U) << "and the counter with them";
}

// Before the set-up, the same NMI finds no timer to stop and still ends in the trap.
TEST_F(ChipRegisters, ClockSecurityNmiBeforeTheSetUpEndsInTheTrap) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  RCC->CIFR = 1U << 8;
  EXPECT_THROW(NMI_Handler(), chip_test::Halted);
}

TEST_F(ChipRegisters, TimerStartsStopsAndReportsItsUpdate) {
  StartUp();
  // Started once; a second start is refused and changes nothing.
  EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim7), HAL_OK);
  EXPECT_EQ(TIM7->CR1 & 1U, 1U);
  TIM7->DIER = 0;
  EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim7), HAL_ERROR);
  EXPECT_EQ(TIM7->DIER, 0U);
  TIM7->DIER = 1;
  // Stopping keeps the count.
  TIM7->CNT = 37;
  EXPECT_EQ(HAL_TIM_Base_Stop_IT(&htim7), HAL_OK);
  EXPECT_EQ(TIM7->CR1 & 1U, 0U);
  EXPECT_EQ(TIM7->DIER & 1U, 0U);
  EXPECT_EQ(TIM7->CNT, 37U);
  EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim7), HAL_OK);

  // PWM: each channel once; the counter stops with the last channel.
  EXPECT_EQ(HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_1), HAL_OK);
  EXPECT_EQ(HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_1), HAL_ERROR);
  EXPECT_EQ(HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_2), HAL_OK);
  EXPECT_EQ(TIM3->CCER & 0x11U, 0x11U);
  EXPECT_EQ(TIM3->DIER & 0x6U, 0x6U);
  EXPECT_EQ(HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_1), HAL_OK);
  EXPECT_EQ(TIM3->CR1 & 1U, 1U) << "channel 2 still runs";
  EXPECT_EQ(HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_2), HAL_OK);
  EXPECT_EQ(TIM3->CR1 & 1U, 0U);
  EXPECT_EQ(TIM3->CCER & 0x11U, 0U);

  // An update of TIM3 reaches the firmware's period callback (which sets the running duty for
  // the next period and starts the sampling delay); its flag is cleared.
  EXPECT_EQ(HAL_TIM_Base_Stop_IT(&htim7), HAL_OK);
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&htim3), HAL_OK);
  TIM3->SR = 1U;
  TIM3_IRQHandler();
  EXPECT_EQ(TIM3->SR & 1U, 0U);
  EXPECT_EQ(TIM3->CCR1, 53U);
  EXPECT_EQ(TIM3->CCR2, 53U);
  EXPECT_EQ(TIM7->CR1 & 1U, 1U);
}

TEST_F(ChipRegisters, ConverterRefusesAStartWhileConverting) {
  StartUp();
  uint32_t results[2] = {};
  ASSERT_EQ(HAL_ADC_Start_DMA(&hadc1, results, 2), HAL_OK);
  EXPECT_EQ(ADC1->CR & 0x5U, 0x5U) << "enabled and started";
  EXPECT_EQ(ADC1->CFGR1 & 0x3U, 0x1U) << "one-shot DMA";
  EXPECT_EQ(ADC1->IER, 1U << 4) << "overrun interrupt only";
  EXPECT_EQ(DMA1_Channel2->CNDTR, 2U);
  EXPECT_EQ(DMA1_Channel2->CCR & 0xBU, 0xBU) << "on, complete and error interrupts";
  EXPECT_EQ(HAL_ADC_Start_DMA(&hadc1, results, 2), HAL_BUSY);
  // The sequence ends, but its results are not moved yet.
  ADC1->CR = ADC1->CR & ~(1U << 2);
  EXPECT_EQ(HAL_ADC_Start_DMA(&hadc1, results, 2), HAL_BUSY);
  // The DMA reports the two results: the next start is taken.
  DMA1->ISR = 0x3U << 4;
  DMA1_Channel2_3_IRQHandler();
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_READY);
  EXPECT_EQ(DMA1->IFCR, 0x7U << 4);
  EXPECT_EQ(HAL_ADC_Start_DMA(&hadc1, results, 2), HAL_OK);
}

// Whether a received byte still waited for the serial callback when the converter's results
// were reported.
bool byte_waited_at_conversion_end = false;
int conversions_reported = 0;

}  // namespace

extern "C" void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef*) {
  ++conversions_reported;
  byte_waited_at_conversion_end = rxchar != 0U;
}

namespace {

// The converter's channel and the serial receive channel share one vector; a completed
// conversion and a received byte pending together are served in that order in one entry.
TEST_F(ChipRegisters, SharedDmaVectorServesTheConverterBeforeTheSerialByte) {
  StartUp();
  uint32_t results[2] = {};
  ASSERT_EQ(HAL_ADC_Start_DMA(&hadc1, results, 2), HAL_OK);
  ASSERT_EQ(HAL_UART_Receive_DMA(&huart1, const_cast<uint8_t*>(&rxchar), 1), HAL_OK);
  conversions_reported = 0;
  rxchar = '*';            // a configuration frame begins
  DMA1->ISR = 0x33U << 4;  // channels 2 and 3: transfer complete
  ADC1->CR = ADC1->CR & ~(1U << 2);
  DMA1_Channel2_3_IRQHandler();
  EXPECT_EQ(conversions_reported, 1);
  EXPECT_TRUE(byte_waited_at_conversion_end);
  EXPECT_EQ(rxchar, 0U) << "the byte was taken in the same entry";
  EXPECT_EQ(startFrame, 1U);
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_READY);
}

TEST_F(ChipRegisters, SerialReceptionRestartsAfterAnError) {
  StartUp();
  uint8_t cell = 0;
  ASSERT_EQ(HAL_UART_Receive_DMA(&huart1, &cell, 1), HAL_OK);
  EXPECT_EQ(USART1->CR3 & 0x41U, 0x41U) << "DMA reception and error interrupt on";
  EXPECT_EQ(DMA1_Channel3->CNDTR, 1U);
  EXPECT_EQ(DMA1_Channel3->CCR & 0x23U, 0x23U) << "circular, on, complete interrupt";
  EXPECT_EQ(HAL_UART_Receive_DMA(&huart1, &cell, 1), HAL_BUSY);

  // A received byte keeps the reception going.
  DMA1->ISR = 0x3U << 8;
  DMA1_Channel2_3_IRQHandler();
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(DMA1_Channel3->CCR & 1U, 1U);

  // A framing error ends the reception; the firmware's error callback starts it again.
  DMA1->ISR = 0;
  USART1->ISR = USART1->ISR | (1U << 1);
  DMA1_Channel3->CCR = DMA1_Channel3->CCR & ~1U;
  USART1_IRQHandler();
  EXPECT_EQ(USART1->ICR & 0xFU, 0xFU) << "errors cleared before reception restarts";
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(DMA1_Channel3->CCR & 1U, 1U);
  EXPECT_EQ(USART1->CR3 & 0x41U, 0x41U);
}

TEST_F(ChipRegisters, TransmitBlocksUntilSentOrTimesOut) {
  StartUp();
  const std::string text = "device ON\r\n";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<uint16_t>(text.size());
  EXPECT_EQ(HAL_UART_Transmit(&huart1, bytes, size, 0xFFFF), HAL_OK);
  EXPECT_EQ(USART1->TDR, static_cast<uint32_t>('\n'));
  EXPECT_EQ(HAL_UART_Transmit(&huart1, bytes, 0, 0xFFFF), HAL_ERROR);

  USART1->ISR = USART1->ISR & ~(1U << 7);  // the transmit register never empties
  const uint32_t start = HAL_GetTick();
  EXPECT_EQ(HAL_UART_Transmit(&huart1, bytes, size, 20), HAL_TIMEOUT);
  EXPECT_GT(HAL_GetTick() - start, 20U);
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
}

// A serial port slow to take the first byte: its data register empties after `empty_at` wait
// steps, the transmission completes after `complete_at`.
struct SlowTransmitter {
  uint32_t empty_at;
  uint32_t complete_at;
  uint32_t steps = 0;

  static void Step(void* self) {
    auto& port = *static_cast<SlowTransmitter*>(self);
    ++port.steps;
    USART1->ISR = USART1->ISR | (port.steps >= port.empty_at ? 1U << 7 : 0U) |
                  (port.steps >= port.complete_at ? 1U << 6 : 0U);
    HAL_IncTick();
  }
};

// The time-out bounds the whole call, not each wait within it.
TEST_F(ChipRegisters, TransmitTimeOutCountsFromTheCall) {
  StartUp();
  const std::string text = "device ON\r\n";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<uint16_t>(text.size());
  for (const uint32_t timeout : {20U, 40U}) {
    SlowTransmitter port{.empty_at = 15, .complete_at = 30};
    chip_test::SetWaitStep(&SlowTransmitter::Step, &port);
    USART1->ISR = USART1->ISR & ~((1U << 7) | (1U << 6));
    const uint32_t start = HAL_GetTick();
    const HAL_StatusTypeDef status = HAL_UART_Transmit(&huart1, bytes, size, timeout);
    const uint32_t took = HAL_GetTick() - start;
    // Every byte was handed over after 15 ms; the last had not left 20 ms after the call.
    EXPECT_EQ(huart1.TxXferCount, 0U) << timeout;
    if (timeout == 20U) {
      EXPECT_EQ(status, HAL_TIMEOUT);
      EXPECT_GT(took, 20U);
      EXPECT_LT(took, 30U);
    } else {
      EXPECT_EQ(status, HAL_OK);
      EXPECT_EQ(took, 30U);
    }
    EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  }
}

// A record goes into a slot of 48 bytes: the record, a sequence number, a check word. A changed
// record takes the next slot; a failed one moves to the other page; a copy whose check bits do
// not match raises the non-maskable interrupt, which the firmware takes as "skip this copy".
TEST_F(ChipRegisters, ParameterRecordSlotsFailuresAndErrorCorrection) {
  StartUp();
  const auto words_at = [](uint32_t address) {
    return &chip_test_flash[(address - FLASH_BASE) / 4U];
  };
  const uint32_t* page63 = words_at(FLASH_USER_START_ADDR);
  configparameters = default_params;
  ASSERT_EQ(Write_Params(), 1U);
  EXPECT_EQ(std::memcmp(page63, &default_params, sizeof(default_params)), 0);
  EXPECT_EQ(page63[10], 1U) << "sequence number";
  EXPECT_EQ(FLASH->CR & (FLASH_CR_PER | FLASH_CR_PG), 0U);
  EXPECT_EQ(FLASH->CR & FLASH_CR_LOCK, FLASH_CR_LOCK) << "locked again";

  configparameters.GFDBypassEn = 1;
  ASSERT_EQ(Write_Params(), 1U);
  EXPECT_EQ(page63[12 + 10], 2U) << "the next slot";
  std::vector<uint32_t> before(page63, page63 + FLASH_PAGE_SIZE / 4U);
  ASSERT_EQ(Write_Params(), 1U);
  EXPECT_EQ(std::vector<uint32_t>(page63, page63 + FLASH_PAGE_SIZE / 4U), before)
      << "an unchanged record is not written again";

  // The newest copy's check bits fail: the older copy is used.
  chip_test_flash_ecc_fault[(FLASH_USER_START_ADDR - FLASH_BASE) / 8U + 6U] = true;
  configparameters = {};
  Read_Params();
  EXPECT_EQ(configparameters.GFDBypassEn, 0U);
  EXPECT_EQ(configparameters.magic_value, CONFIG_MAGIC_VALUE);
  EXPECT_EQ(FLASH->ECCR, FLASH_ECCR_ECCD | ((FLASH_USER_START_ADDR - FLASH_BASE) / 8U + 6U))
      << "the interrupt saw the failing double word";

  // A programming error that does not go away (the error flag stays set in this model): the
  // write reports it and returns; nothing is trapped and the stored records stay.
  configparameters.RFIDBypassEn = 0;
  before.assign(page63, page63 + FLASH_PAGE_SIZE / 4U);
  FLASH->SR = 1U << 3;
  EXPECT_EQ(Write_Params(), 0U);
  EXPECT_EQ(std::vector<uint32_t>(page63, page63 + FLASH_PAGE_SIZE / 4U), before);
  EXPECT_EQ(FLASH->CR & FLASH_CR_LOCK, FLASH_CR_LOCK) << "locked again";

  // Once programming works again the record is stored and read back.
  FLASH->SR = 0;
  ASSERT_EQ(Write_Params(), 1U);
  const configuration_para stored = configparameters;
  configparameters = {};
  Read_Params();
  EXPECT_EQ(std::memcmp(&configparameters, &stored, sizeof(stored)), 0);

  // Programming refused by the driver.
  FLASH->SR = 1U << 3;
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, FLASH_USER_START_ADDR, 0), HAL_ERROR);
  FLASH->SR = 0;
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, FLASH_USER_START_ADDR + 4U, 0),
            HAL_ERROR);
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, FLASH_BASE + FLASH_SIZE, 0), HAL_ERROR);
}

// A wait that never ends fails the run that makes it instead of holding it up.
TEST_F(ChipRegisters, AWaitWithoutEndRunsOutOfItsBudget) {
  EXPECT_THROW(HAL_Delay(HAL_MAX_DELAY), chip_test::WaitedTooLong);
  EXPECT_EQ(chip_test::WaitSteps(), chip_test::kWaitStepBudget + 1U);
  chip_test::PowerOnReset();
  EXPECT_EQ(chip_test::WaitSteps(), 0U);
}

TEST_F(ChipRegisters, PinWritesTouchOnlyTheirPinsAndDelaySpinsOneTickMore) {
  StartUp();
  GPIOB->ODR = LED1_G_Pin | RELAY_GUN1_Pin;
  HAL_GPIO_TogglePin(GPIOB, LED1_G_Pin | LED1_R_Pin);
  EXPECT_EQ(GPIOB->BSRR, (static_cast<uint32_t>(LED1_G_Pin) << 16U) | LED1_R_Pin);
  GUN1RELAY_ON;
  EXPECT_EQ(GPIOB->BRR, RELAY_GUN1_Pin);
  GPIOD->IDR = USER_BUTTON2_Pin;
  EXPECT_EQ(USERBUTTON2_READ, GPIO_PIN_SET);
  EXPECT_EQ(USERBUTTON3_READ, GPIO_PIN_RESET);

  const uint32_t start = HAL_GetTick();
  HAL_Delay(10);
  EXPECT_EQ(HAL_GetTick() - start, 11U);
}

}  // namespace
