export interface StepListProps {
  steps: readonly string[];
}

/** The numbered steps of a flow. */
export function StepList({ steps }: StepListProps) {
  return (
    <ol className="step-list">
      {steps.map((step) => (
        <li key={step}>{step}</li>
      ))}
    </ol>
  );
}
