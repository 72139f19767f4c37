// Status lights of both guns and the buzzer, driven once per millisecond tick.
#pragma once

// Shows the fault pattern or each gun's state, and sounds or silences the buzzer. Runs inside the
// tick after the safety inputs have been debounced; timing is counted in ticks.
void status_indication(void);
