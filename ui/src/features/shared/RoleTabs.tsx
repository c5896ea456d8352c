// A row of role tabs (the update panel's roles, the update source tabs): one tab button per
// choice, the active one marked selected and drawn with `role-tab-active`.

export interface RoleTab<T extends string> {
  id: T;
  label: string;
}

export interface RoleTabsProps<T extends string> {
  tabs: readonly RoleTab<T>[];
  active: T;
  onSelect: (id: T) => void;
  /** The accessible name of the tab list. */
  label: string;
  className?: string;
  disabled?: boolean;
}

export function RoleTabs<T extends string>({
  tabs,
  active,
  onSelect,
  label,
  className = 'role-tabs',
  disabled = false,
}: RoleTabsProps<T>) {
  return (
    <div className={className} role="tablist" aria-label={label}>
      {tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          aria-selected={active === tab.id}
          className={active === tab.id ? 'role-tab role-tab-active' : 'role-tab'}
          disabled={disabled}
          onClick={() => onSelect(tab.id)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}
