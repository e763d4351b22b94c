interface User {
  name: string;
  age: number;
}

export function describe(u: User): string {
  const label = `${u.name} (${u.age})`;
  return label.length > 10 ? label : "short";
}

const view = <Avatar className="user" user={describe(user)} />;
