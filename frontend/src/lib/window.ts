// The window buttons and the drag region of the title bar, through the shell's granted window commands.
import { invoke } from './bridge';

export const appWindow = {
  minimize: () => invoke<null>('plugin:window|minimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  internalToggleMaximize: () => invoke<null>('plugin:window|internal_toggle_maximize'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  close: () => invoke<null>('plugin:window|close'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
};
