export { SettingRow, SettingGroup, ResetButton, PageHeader } from "./SettingRow";
export { Button, Badge, TextField, TextArea, ToggleRow, SliderRow } from "./controls";
export { Dropdown, type DropdownOption } from "./Dropdown";
export { Dialog } from "./Dialog";
