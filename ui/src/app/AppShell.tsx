export function AppShell() {
  return (
    <div className="app">
      <header className="app-header">
        <h1>KIV</h1>
      </header>
    </div>
  );
}
